// The tray client's program entry. GUI thread.
#include "ClientStartup.h"

int main(int argc, char *argv[])
{
    return runClient(argc, argv);
}
