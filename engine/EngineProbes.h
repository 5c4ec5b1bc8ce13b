// EngineProbes: calls made at fixed points of a run, so a test can hold the engine's worker or
// its folder scanner there. Empty in production; each call runs on the thread named.
#pragma once

#include <functional>

class QThread;

struct EngineProbes
{
    // The folder scanner's thread, before it walks its folder.
    std::function<void()> scanStarting;
    // The folder scanner's thread, after the walk and before it queues what it found.
    std::function<void()> scanQueueing;
    // The engine's worker, right after a pass of the upload pump; the scanner of the run, if any.
    std::function<void(QThread *scanner)> uploadPassDone;
    // The engine's worker, when a starting run has its status and is about to scan.
    std::function<void()> runStarting;
};
