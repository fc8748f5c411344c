// The server misbehaving: transfers cut off half-way, error replies and dropped connections on
// each route, and a server that sends paths leaving the sync folder. Every scenario ends with the
// clients and the server holding the same, complete tree.

#include "Harness.h"

#include "basekit/DataSyncRecord.h"
#include "basekit/Message.h"
#include "basekit/Util.h"
#include "basekit/VariantRow.h"
#include "devserver/DevApp.h"
#include "store/FSSyncRecord.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <atomic>
#include <set>

using namespace E2E;

namespace {

std::string patterned(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    unsigned value = seed;
    for (std::size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        data[i] = static_cast<char>(value >> 16);
    }
    return data;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
        names.insert(it.name());
    return names;
}

class Faults : public Harness {
protected:
    void SetUp() override {
        Harness::SetUp();
        laptop = &addClient("laptop");
        desktop = &addClient("desktop");
    }

    Client* laptop = nullptr;
    Client* desktop = nullptr;
};

TEST_F(Faults, ACutOffDownloadResumesToTheSameBytes) {
    struct Case {
        const char* name;
        QuilloDev::DevFault fault;
    };
    QuilloDev::DevFault truncated;
    truncated.truncateAt = 300000;
    truncated.remaining = 1;
    QuilloDev::DevFault closed;
    closed.closeConnection = true;
    closed.remaining = 1;
    startAll();
    Tree expected;
    unsigned seed = 1;
    for (const Case& c : {Case{"truncated.bin", truncated}, Case{"closed.bin", closed}}) {
        SCOPED_TRACE(c.name);
        // Only the desktop downloads: the fault is set once the laptop's upload is in.
        const std::string content = patterned(1200000, seed++);
        stop(*desktop);
        write(*laptop, c.name, content);
        ASSERT_TRUE(
            waitFor([&] { return serverTree().count(c.name) && serverTree().at(c.name) == content; }, 60000))
            << failureReport();
        const int before = server->requestCount("/core/downloadfile");
        server->setFault("/core/downloadfile", c.fault);
        start(*desktop);
        expected[c.name] = content;
        ASSERT_TRUE(converge(expected));
        EXPECT_GE(server->requestCount("/core/downloadfile") - before, 2) << "the fault was never met";
    }
}

TEST_F(Faults, AnInterruptedUploadIsCompletedOnTheNextCycle) {
    const std::string dropped = patterned(900000, 7);
    const std::string resumed = patterned(1100000, 8);

    // The connection of the first upload is dropped.
    QuilloDev::DevFault closed;
    closed.closeConnection = true;
    closed.remaining = 1;
    server->setFault("/upload", closed);
    write(*laptop, "dropped.bin", dropped);
    startAll();
    ASSERT_TRUE(converge({{"dropped.bin", dropped}}));
    EXPECT_GE(server->requestCount("/upload"), 2);

    // An upload cut off after its first part, as a client that stopped mid-way leaves it on the
    // server: the next cycle goes on from there.
    stop(*laptop);
    write(*laptop, "resumed.bin", resumed);
    const std::string accountRoot = Poco::Path(server->filesRoot(kProfile)).parent().toString();
    writeFile(accountRoot + "uploads/" + laptop->clientId + "/resumed.bin", resumed.substr(0, 400000));
    start(*laptop);
    EXPECT_TRUE(converge({{"dropped.bin", dropped}, {"resumed.bin", resumed}}));
}

TEST_F(Faults, ErrorsOnEachRouteAreRecoveredFrom) {
    struct Case {
        const char* route;
        bool mustMeet; // every cycle that carries a change uses this route
    };
    const Case cases[] = {
        {"/app/sync/lock", true},
        {"/app/sync/getsyncdelta", true},
        {"/app/sync/begintransaction", true},
        {"/upload", true},
        {"/app/sync/endtransaction", true},
        {"/core/downloadfile", true},
        {"/app/sync/unlock", true},
        {"/app/sync/refreshlock", false},
        {"/app/sync/getchecksum", false},
        {"/app/sync/skipupload", false},
    };
    write(*laptop, "base.txt", "base");
    startAll();
    Tree expected{{"base.txt", "base"}};
    ASSERT_TRUE(converge(expected));
    int n = 0;
    for (const Case& c : cases) {
        for (bool close : {false, true}) {
            SCOPED_TRACE(std::string(c.route) + (close ? " dropped" : " 500"));
            QuilloDev::DevFault fault;
            if (close)
                fault.closeConnection = true;
            else
                fault.status = 500;
            fault.remaining = 2;
            const int before = server->requestCount(c.route);
            server->setFault(c.route, fault);
            // One change from each side, so that each route is on the way of both halves.
            const std::string name = "change-" + std::to_string(++n);
            write(*laptop, name + "-up.txt", "sent by the laptop " + name);
            write(*desktop, name + "-down.txt", "sent by the desktop " + name);
            expected[name + "-up.txt"] = "sent by the laptop " + name;
            expected[name + "-down.txt"] = "sent by the desktop " + name;
            ASSERT_TRUE(converge(expected));
            if (c.mustMeet) {
                EXPECT_GT(server->requestCount(c.route), before) << "the fault was never met";
            }
            server->clearFaults();
        }
    }
}

// The sync application with a trap: while armed, the next delta it sends also carries records
// whose paths leave the sync folder.
class HostileSyncApp : public QuilloDev::DevApp {
public:
    HostileSyncApp(const QuilloDev::DevServerOptions& options, std::vector<std::string> paths)
        : m_inner(QuilloDev::createSyncApp(options)), m_paths(std::move(paths)) {}

    QuilloDev::DevReply handle(const QuilloDev::DevRequest& request,
                               const QuilloDev::DevFault* fault) override {
        QuilloDev::DevReply reply = m_inner->handle(request, fault);
        if (request.route != "/app/sync/getsyncdelta" || reply.status != 200 || !armed)
            return reply;
        Quillo::Message message(reply.body.data(), reply.body.size());
        if (!message.isValid() || message.getCommand() != "GETSYNCDELTA")
            return reply;
        Quillo::VariantRow payload;
        Quillo::RawDataPtr bytes = message.getRawData();
        if (bytes && bytes->getSize() > 0 && !payload.read(*bytes))
            return reply;
        std::size_t next = payload.getNumFields();
        std::int64_t version = 1;
        for (const std::string& path : m_paths) {
            for (std::int32_t type : {0, 1}) {
                const std::string fullPath = path + (type == 1 ? ".txt" : "");
                std::string name, parent;
                Quillo::Util::splitFolder(fullPath, name, parent);
                Quillo::DataSyncRecord base(Quillo::Util::createUUIDFromString(fullPath), version, "INTRUDER",
                                            version, "INTRUDER", 0);
                ++version;
                Quillo::Sync::FSSyncRecord record(base, type, name, parent, fullPath, type == 1 ? 5 : 0, 0,
                                                  "", "", "intruder");
                payload[std::to_string(next++)] = Quillo::VariantField(record.toRawData());
            }
        }
        Quillo::RawDataPtr rewritten(new Quillo::RawData(payload.getSize()));
        payload.write(*rewritten);
        message.setRawData(rewritten);
        Quillo::RawDataPtr flat = message.flatten();
        reply.body = flat->toString();
        armed = false;
        ++served;
        return reply;
    }

    std::atomic<bool> armed{false};
    std::atomic<int> served{0};

private:
    std::unique_ptr<QuilloDev::DevApp> m_inner;
    std::vector<std::string> m_paths;
};

TEST_F(Faults, AServerRecordLeavingTheSyncFolderTouchesNothingOutside) {
    const std::string outside = temp->path() + "/outside";
    Poco::File(outside).createDirectories();
    writeFile(outside + "/precious.txt", "keep me");
    // Relative climbs to the client's own folder and beyond, and an absolute path.
    std::shared_ptr<HostileSyncApp> app(
        new HostileSyncApp(serverOptions, {"../escaped", "a/../../escaped-too", "../../outside/planted",
                                           outside + "/absolute", "../..", "a/./../b"}));
    server->mountApp("sync", app);

    write(*laptop, "before.txt", "before");
    startAll();
    ASSERT_TRUE(converge({{"before.txt", "before"}}));

    const std::set<std::string> laptopRoot = namesIn(temp->path() + "/client1");
    const std::set<std::string> desktopRoot = namesIn(temp->path() + "/client2");
    const std::set<std::string> tempRoot = namesIn(temp->path());
    app->armed = true;
    ASSERT_TRUE(waitFor([&] { return app->served > 0; }, 60000)) << failureReport();

    // Syncing goes on for the good records, the first of them sent after the hostile delta.
    write(*desktop, "after.txt", "after");
    EXPECT_TRUE(converge({{"before.txt", "before"}, {"after.txt", "after"}}));

    EXPECT_EQ(laptopRoot, namesIn(temp->path() + "/client1"));
    EXPECT_EQ(desktopRoot, namesIn(temp->path() + "/client2"));
    EXPECT_EQ(tempRoot, namesIn(temp->path()));
    EXPECT_EQ((Tree{{"precious.txt", "keep me"}}), snapshot(outside));
    EXPECT_FALSE(exists(temp->path() + "/escaped"));
}

} // namespace
