#pragma once
// This host as a member of the domain CORP for a test: the identity fixture's host files under
// a private root (KIV_HOST_ROOT) and its user database through nss_wrapper, both in the
// environment of every program started from now on (the agent, the registrar, the probes).
// CORP\alice is uid 10001 with the groups 10000 and 10010. Needs libnss_wrapper.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/NssWrapper.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace testsupport {

class DomainMember {
  public:
    DomainMember();
    const TempDir& hostRoot() const { return hostRoot_; }
    // A program started by this runner runs as alice in a login session of her own, its login
    // written to a utmp file the agent does not watch.
    std::vector<std::string> AsAlice() const;

  private:
    TempDir hostRoot_;
    TempDir scratch_;
    std::unique_ptr<NssWrapperFiles> users_;
    ScopedEnvironment environment_;
};

}  // namespace testsupport
