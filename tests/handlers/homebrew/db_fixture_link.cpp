// The handler tests use the database fixture of the store tests.
#include "store/database/db_fixture.cpp"
