// The cache's tests run on both database dialects with the same fixture as
// the database's own tests; it is compiled into this program too.
#include "store/database/db_fixture.cpp"
