#pragma once
// The agent's three local databases and their process-wide accessors.
#include "db/activity_db.hpp"
#include "db/random_db.hpp"
#include "db/verifier_db.hpp"

namespace db {

// Closes the three process-wide databases and forgets their paths (tests).
inline void ResetDatabasesForTest() {
  VerifierDb().ResetForTest();
  RandomDb().ResetForTest();
  ActivityDb().ResetForTest();
}

}  // namespace db
