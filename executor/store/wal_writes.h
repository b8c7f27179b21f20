#pragma once
// The store's files go through a thin layer over SQLite's own file system
// that gathers the frames a transaction appends to its write-ahead log into
// one write: SQLite writes each frame as two calls (its header, then its
// page), and on a busy commit those calls cost more than the bytes.

namespace executor {

// The name of the layer, registered on first use, for sqlite3_open_v2.
const char* wal_writes_vfs();

}  // namespace executor
