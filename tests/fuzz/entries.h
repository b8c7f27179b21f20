// The ways outside bytes come into the executor, one function each, as the
// fuzz targets drive them and the corpus replay test runs them again. Each
// takes any bytes: what the executor refuses it refuses in its own words
// (those exceptions are caught here), so anything that escapes, and any
// fault the sanitizers see, is a finding. Each group of entries is a source
// of its own, so that a fuzz target builds only the layers it reads through.
#pragma once
#include <string_view>
#include <vector>

namespace executor::fuzz {

// core_entries.cpp: the JSON readers, and the decimal reader with its
// arithmetic (two numbers, one a line).
void json(std::string_view data);
void decimal(std::string_view data);
// net_entries.cpp: raw bytes to the HTTP server, and as a websocket peer's
// frames to the websocket client, both on loopback.
void http_request(std::string_view data);
void websocket(std::string_view data);
// net_entries.cpp as well: a peer's whole reply (status line, headers,
// chunks, content-encodings) to the HTTP client.
void http_reply(std::string_view data);
// And a server's answer to the websocket client's opening handshake.
void websocket_upgrade(std::string_view data);
// Bytes to the HTTPS server on loopback, its first line saying how the client
// comes: "request" shakes hands, sends the rest inside TLS and ends with its
// close_notify; "cut" the same, ending with a FIN alone; "refused" as
// "request", to a server whose only slot another connection holds, which
// refuses it over TLS; anything else sends the rest as it is from the
// connect on, as the client's handshake.
void https_request(std::string_view data);
// cloud_entries.cpp: an AWS reply (a status from the first byte, the XML
// after it) to the cloud's API client and reply readers.
void cloud_replies(std::string_view data);
// update_entries.cpp: a code bundle to unpack.
void bundle(std::string_view data);
// source_entries.cpp: a TradingView webhook body, a signal-service frame,
// a setup file to import.
void tradingview(std::string_view data);
void signal_frames(std::string_view data);
// Several signal-service frames, one a line, fed in order to the same link.
void signal_sequence(std::string_view data);
void setup(std::string_view data);
// And the import of a setup file whose box is opened: "secrets" holds the
// opened document ({"accounts": {ref: creds}, "kv": {key: secret}}).
void setup_import(std::string_view data);
// The signal service's REST replies to a replay of missed alerts, on
// loopback: replies apart by lines "--" (tests/fuzz/scripted_server.h).
void signal_rest(std::string_view data);
// A paired executor's sync payload, sealed and signed with the pair's
// secret: the plaintext the merge reads past the checks no outsider passes.
void peer_payload(std::string_view data);
// An alert's envelope (or [seq, envelope]) to the engine, signed with the
// key it trusts when it is a map.
void alert_envelope(std::string_view data);
// broker_entries.cpp: a reply to every driver's book, position and stream
// readers and the kit's tables; a symbol master to every driver's reader
// (the phase-2 drivers too, whatever the features).
void book(std::string_view data);
void master(std::string_view data);
// The drivers' other replies: funds, profiles and quotes to every driver.
void replies(std::string_view data);
// An order-stream message to every driver's reader: the first line names the
// event (socket.io), the rest is the message, as text, as a binary frame and
// absent.
void stream_messages(std::string_view data);
// One driver's calls one after the other, each answered with the next
// reply given: the login, then an order placed, modified and cancelled with
// the session it left. The first line names the driver, parts between lines
// "--" follow: the account ({"creds", "params"}), then the replies.
void broker_flows(std::string_view data);
// sync_entries.cpp: bytes from an MQTT broker, and a NATS frame.
void mqtt_frames(std::string_view data);
void nats_frames(std::string_view data);
// The Engine.IO framing of an order stream: the version ("3" or "4") on the
// first line, then one text frame a line, read in order on one connection.
void engineio_frames(std::string_view data);

// cert_entries.cpp: a certificate's DER bytes, wrapped as PEM text, to the
// certificate reader.
void certificate(std::string_view data);
// A certificate authority's answers to the ACME client on loopback: what is
// ordered ("ip" or a name) on the first line, then the CA's replies apart by
// lines "--" (tests/fuzz/scripted_server.h).
void acme_replies(std::string_view data);
// api_entries.cpp: a postback or notification body to its reader.
void postback(std::string_view data);
// One request to the web application of a real Core that holds accounts of
// the brokers posting to its addresses, as the administrator's, a member's
// or an anonymous browser sends it, from this computer or from another
// address of 127/8 ("<who>[@<n>] <method> <target>", header lines, an empty
// line, the body): it never answers with a server error.
void routes(std::string_view data);
// The same to the application bound as a network server ("0.0.0.0", as a
// cloud executor), each request sent in pieces.
void routes_network(std::string_view data);

struct Entry {
  std::string_view name;  // also the corpus folder: tests/fuzz/corpus/<name>/
  void (*run)(std::string_view data);
};

// The entries of this program's group, in the order its build names them
// (a table the build writes for each replay program).
const std::vector<Entry>& entries();

}  // namespace executor::fuzz
