// The system events base; the platform's source lives in SystemEvents_linux.cpp.
#include "SystemEvents.h"

SystemEvents::~SystemEvents() = default;
