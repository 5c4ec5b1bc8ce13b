// The process-wide program launcher.

#include "ProcessLauncher.h"

namespace {
// Hands out a built-in Linux launcher until setInstance stores another, which must stay alive
// while it is installed.
ProcessLauncher *g_installed = nullptr;
}

ProcessLauncher::~ProcessLauncher() = default;

ProcessLauncher *ProcessLauncher::instance()
{
    static LinuxProcessLauncher platform;
    return g_installed ? g_installed : &platform;
}

void ProcessLauncher::setInstance(ProcessLauncher *launcher)
{
    g_installed = launcher;
}
