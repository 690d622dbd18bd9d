#pragma once
// Forked children for tests that need the fixed ports or another account: a child in its own
// network namespace (loopback up) can listen on 4131/4132/4134 while other tests or a real
// agent run.
#include <cstdint>
#include <functional>

namespace testsupport {

// Whether the test process runs as root; namespaces and changing the account need it.
bool IsRoot();

enum class ChildResult { Passed, Failed, Unavailable };

// Runs `body` in a forked child that has a network namespace of its own. The child prints
// its own GoogleTest failures; they come back as Failed. Unavailable when the namespace
// could not be made (not root, or no namespaces in this container). Call it from a test's
// thread while no other test thread runs.
ChildResult RunInNetNamespace(const std::function<void()>& body);

// Runs `body` in a forked child whose user and group ids are `uid`; the result is body's
// return value (its exit code, 0 to 254), -1 when the child could not be made, change its
// account or end normally.
int RunAsUser(uint32_t uid, const std::function<int()>& body);

}  // namespace testsupport
