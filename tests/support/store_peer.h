// The tests' reach into the store's doors: the statement functions as one
// named owner of tables, for the tests of the store's check that an
// owner's statements stay on its own tables. (Store::sql, the door of an
// owner of every table that the tests and benchmarks seed and read the
// database through, is defined in support.cpp.)
#pragma once
#include "executor/store/store.h"

namespace executor::test {

struct StorePeer {
  static Sql& sql_as(Store& store, TableOwner who) { return store.door(who); }
};

}  // namespace executor::test
