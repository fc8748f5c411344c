// The server's listening socket and its connections: a busy port, and peers that hold
// connections open without finishing a request.
#include "core_TestSupport.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>

using namespace CoreTest;

TEST(CoreConnections, ABusyPortIsRefusedNotShared) {
    ServerFixture first;
    QuilloDev::DevServerOptions options;
    options.storage = first.dir.path() + "/second";
    options.accounts.push_back({"alice", "pw", "", "", false});
    options.port = first.port;
    QuilloDev::DevServer second(options);
    try {
        second.start();
        FAIL() << "a second server listens on port " << first.port;
    } catch (const Poco::Exception& e) {
        EXPECT_NE(std::string::npos, e.message().find("already in use")) << e.displayText();
    }
    EXPECT_EQ(200, exchange(first.port, "GET", "/core/getauthenticationinfo").status);

    // The program says so and ends with a failure.
    Poco::Pipe out, err;
    Poco::ProcessHandle program =
        Poco::Process::launch(QUILLO_DEVSERVER_PROGRAM,
                              {"--storage", first.dir.path() + "/third", "--account", "alice:pw", "--port",
                               std::to_string(first.port)},
                              nullptr, &out, &err);
    Poco::PipeInputStream outText(out), errText(err);
    const std::string said((std::istreambuf_iterator<char>(outText)), std::istreambuf_iterator<char>());
    const std::string complaint((std::istreambuf_iterator<char>(errText)), std::istreambuf_iterator<char>());
    EXPECT_EQ(1, program.wait());
    EXPECT_EQ(std::string::npos, said.find("listening")) << said;
    EXPECT_NE(std::string::npos, complaint.find("already in use")) << complaint;
}

TEST(CoreConnections, PeersTricklingRequestHeadsDoNotLockOthersOut) {
    ServerFixture fixture;
    // Far more connections than the server has threads and queue places, each sending its head a
    // little at a time, as a slow or hostile peer would.
    std::vector<Poco::Net::StreamSocket> slow;
    for (int i = 0; i < 500; ++i) {
        Poco::Net::StreamSocket socket;
        try {
            socket.connect(Poco::Net::SocketAddress("127.0.0.1", fixture.port));
            const std::string start = "GET /core/getauthenticationinfo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            socket.sendBytes(start.data(), static_cast<int>(start.size()));
        } catch (const Poco::Exception&) {
            continue; // refused while the queue is full: that peer is gone already
        }
        slow.push_back(socket);
    }
    std::atomic<bool> stop(false);
    std::thread trickle([&] {
        while (!stop) {
            for (Poco::Net::StreamSocket& socket : slow) {
                try {
                    socket.sendBytes("X", 1);
                } catch (const Poco::Exception&) {
                }
            }
            waitFor([&] { return stop.load(); }, std::chrono::milliseconds(500));
        }
    });

    int status = 0;
    const bool served = waitFor(
        [&] {
            try {
                status = exchange(fixture.port, "GET", "/core/getauthenticationinfo").status;
                return status == 200;
            } catch (const Poco::Exception&) {
                return false; // refused or cut off while every thread is taken: ask again
            }
        },
        std::chrono::seconds(60));
    stop = true;
    trickle.join();
    EXPECT_TRUE(served) << "last status " << status;

    // The slow peers themselves were cut off rather than kept.
    std::size_t closed = 0;
    for (Poco::Net::StreamSocket& socket : slow) {
        socket.setReceiveTimeout(Poco::Timespan(5, 0));
        char buffer[512];
        try {
            while (socket.receiveBytes(buffer, sizeof buffer) > 0) {
            }
            ++closed;
        } catch (const Poco::TimeoutException&) {
            // still open
        } catch (const Poco::Exception&) {
            ++closed; // reset by the server
        }
    }
    EXPECT_EQ(slow.size(), closed);
}
