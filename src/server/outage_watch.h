#pragma once
// While the database is out, a look once a second at whether it answers
// again: the outage's end (store/outage.h) is then said when it comes, with
// what it cost, rather than guessed from a quiet spell, and an outage that
// no request meets for a while is not taken for over.
#include "base/clock.h"
#include "base/context.h"

namespace tarnwick::database {
class DB;
}

namespace tarnwick::server {

// How long one look waits for an answer.
inline constexpr base::Duration kOutageLookTimeout = std::chrono::seconds(1);

// While a database outage is going on, looks whether the database answers:
// it reads, and, where its writes had been failing, writes again.
void lookAtDatabaseOutage(const base::Context& ctx, database::DB& db);

// lookAtDatabaseOutage every interval until ctx ends.
void watchDatabaseOutages(const base::Context& ctx, database::DB& db,
                          base::Duration interval = std::chrono::seconds(1));

}  // namespace tarnwick::server
