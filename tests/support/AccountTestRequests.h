#pragma once

#include "devserver/DevServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TestSupport {

// The account test that the set-up dialog and the headless client share, as the server sees it:
// the login, then the server's status and its application list, in that order, each an HTTP/1.0
// request with the login's cookie on a connection that nothing before it used. `seen` starts with
// the test; what follows it (the worker's own login once the account is stored) is not looked at.
inline void expectAccountTestRequests(std::vector<QuilloDev::DevRequestSeen> seen) {
    if (seen.size() > 5)
        seen.resize(5);
    std::vector<std::string> routes;
    for (const QuilloDev::DevRequestSeen& request : seen)
        routes.push_back(request.method + " " + request.route);
    ASSERT_EQ(routes,
              (std::vector<std::string>{"GET /", "GET /core/getauthenticationinfo", "POST /core/loginprofile",
                                        "GET /core/getsystemstatus", "GET /core/getpluginlaunchlist"}));
    for (std::size_t check = 3; check < seen.size(); ++check) {
        SCOPED_TRACE(seen[check].route);
        EXPECT_EQ(seen[check].version, "HTTP/1.0");
        EXPECT_TRUE(seen[check].hadCookie);
        for (std::size_t earlier = 0; earlier < check; ++earlier)
            EXPECT_NE(seen[check].client, seen[earlier].client)
                << "on the connection of " << seen[earlier].route;
    }
}

} // namespace TestSupport
