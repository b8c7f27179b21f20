// zentrovia-executor-server: the server process.
#include "executor/api/app.h"
#include "executor/server/entry.h"

int main(int argc, char** argv) { return executor::server_main(argc, argv, executor::create_app); }
