#pragma once
// Puts the calling process (and every child it starts) into its own network namespace with a
// loopback that is up, and its own tmpfs on /dev/shm and on /run, so tests can use the fixed ports,
// the fixed named objects and the agent's runtime directory while other tests or a real agent run.
// Needs root; must be called while the process has a single thread (first thing in main).
namespace testsupport {

bool EnterSandbox();
// Whether EnterSandbox succeeded in this process.
bool InSandbox();

}  // namespace testsupport
