#pragma once
// A test of the kernel form end to end: this test's own host (KernelFormHost: rules in its
// network namespace, BPF programs in its cgroup, another host on a veth pair), the real agent
// and kivbox as the box. Skips without root or where the kernel cannot hold flows.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "tests/support/AgentStart.h"
#include "tests/support/KernelFormHost.h"
#include "tests/support/Pipe.h"
#include "tests/support/Sandbox.h"

namespace testsupport {

class KernelFormTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!InSandbox()) {
            GTEST_SKIP() << "needs root for a private network and its rules";
        }
        if (const std::string why = KernelFormHost::Unsupported(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(host_.SetUp());
    }
    void TearDown() override {
        host_.SignalAgentAndChildren(SIGCONT);
        box_.reset();
    }

    // Starts the agent with `ini` and kivbox as a box that never answers.
    void startAgentAndBox(const std::string& ini) {
        ASSERT_TRUE(host_.StartAgent(ini));
        ASSERT_TRUE(logHas("Kernel provider serves")) << host_.AgentLog();
        box_ = std::make_unique<PipedProcess>();
        ASSERT_TRUE(ConnectKivbox(*box_, {"--no-answer"}, [&] { return host_.AgentLog(); }));
    }
    const std::string& boxOutput() {
        box_->pump();
        return box_->output();
    }
    bool logHas(const std::string& text) const {
        return host_.AgentLog().find(text) != std::string::npos;
    }

    KernelFormHost host_;
    std::unique_ptr<PipedProcess> box_;
};

}  // namespace testsupport
