// The whole life of the tray client, from the application object to the last release. GUI thread.
#pragma once

// Runs the client with the process arguments and returns the exit code: 0 after "-uninstall" or
// when another client runs, 1 when the local storage or the wiring failed, else the loop's code.
int runClient(int argc, char *argv[]);
