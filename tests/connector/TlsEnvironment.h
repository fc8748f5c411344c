#pragma once

// The TLS client set-up is process-wide: each TLS test binary registers this environment once.
// It works from the binary's own folder, where the build leaves the test certificates, so that
// the relative certificate names the client uses resolve there.

#include "connector/QuilloConnector.h"

#include <Poco/Net/SSLManager.h>
#include <Poco/Path.h>
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <string>

namespace QuilloTest {

inline std::string executableFolder() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return ".";
    return Poco::Path(std::string(buf, static_cast<std::size_t>(n))).parent().toString();
}

class TlsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(::chdir(executableFolder().c_str()), 0);
        Poco::Net::initializeSSL();
        Quillo::QuilloConnector::initSSLClient();
    }
    void TearDown() override { Poco::Net::uninitializeSSL(); }
};

} // namespace QuilloTest
