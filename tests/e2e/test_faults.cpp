// The server misbehaving: transfers cut off half-way, error replies and dropped connections on
// each route, and a server that sends paths leaving the sync folder. Every scenario ends with the
// clients and the server holding the same, complete tree.

#include "Harness.h"

#include "basekit/DataSyncRecord.h"
#include "basekit/DataSyncStatusSet.h"
#include "basekit/Message.h"
#include "basekit/Util.h"
#include "basekit/VariantRow.h"
#include "devserver/DevApp.h"
#include "store/FSSyncRecord.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <unistd.h>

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
        ASSERT_TRUE(waitFor([&] { return serverTree().count(c.name) && serverTree().at(c.name) == content; },
                              60000))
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
        {"/app/sync/lock", true},          {"/app/sync/getsyncdelta", true},
        {"/app/sync/begintransaction", true}, {"/upload", true},
        {"/app/sync/endtransaction", true}, {"/core/downloadfile", true},
        {"/app/sync/unlock", true},        {"/app/sync/refreshlock", false},
        {"/app/sync/getchecksum", false},  {"/app/sync/skipupload", false},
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

// A record changed by the peer "INTRUDER", as a hostile server makes it up.
Quillo::Sync::FSSyncRecord intruderRecord(const std::string& fullPath, std::int32_t type,
                                          std::int64_t version, std::int64_t size = 0) {
    std::string name, parent;
    Quillo::Util::splitFolder(fullPath, name, parent);
    Quillo::DataSyncRecord base(Quillo::Util::createUUIDFromString(fullPath), version, "INTRUDER", version,
                                "INTRUDER", 0);
    return Quillo::Sync::FSSyncRecord(base, type, name, parent, fullPath, size, 0, "", "", "intruder");
}

// The sync application with a trap. While armed, the next delta it sends also carries its own
// records. Persistent, it adds them to every delta of a client whose status set does not know
// them yet, and claims to know them itself, as the server does with what it holds: a client that
// took them as known would never see them again.
class HostileSyncApp : public QuilloDev::DevApp {
public:
    HostileSyncApp(const QuilloDev::DevServerOptions& options,
                   std::vector<Quillo::Sync::FSSyncRecord> records)
        : m_inner(QuilloDev::createSyncApp(options)), m_records(std::move(records)) {}

    QuilloDev::DevReply handle(const QuilloDev::DevRequest& request,
                               const QuilloDev::DevFault* fault) override {
        QuilloDev::DevReply reply = m_inner->handle(request, fault);
        if (request.route != "/app/sync/getsyncdelta" || reply.status != 200 || !(armed || persistent))
            return reply;
        Quillo::Message message(reply.body.data(), reply.body.size());
        Quillo::Message asked(request.body.data(), request.body.size());
        if (!message.isValid() || message.getCommand() != "GETSYNCDELTA" || !asked.isValid())
            return reply;
        Quillo::VariantRow payload;
        Quillo::RawDataPtr bytes = message.getRawData();
        if (bytes && bytes->getSize() > 0 && !payload.read(*bytes))
            return reply;
        const Quillo::DataSyncStatusSet known(asked.getRow("DataSync").getField("RemoteStatus").getString());
        Quillo::DataSyncStatusSet claimed(message.getRow("DataSync").getField("RemoteStatus").getString());
        std::lock_guard<std::mutex> guard(m_mutex); // the server answers on several threads
        const std::size_t first = payload.getNumFields();
        std::size_t next = first;
        for (Quillo::Sync::FSSyncRecord& record : m_records) {
            if (persistent && known.knows(record.updatedPeer, record.updatedVersion))
                continue;
            payload[std::to_string(next++)] = Quillo::VariantField(record.toRawData());
            if (record.updatedVersion > claimed.getVersion(record.updatedPeer))
                claimed.setVersion(record.updatedPeer, record.updatedVersion);
        }
        if (next == first)
            return reply;
        if (persistent)
            message.getRow("DataSync")["RemoteStatus"] = Quillo::VariantField(claimed.toString());
        Quillo::RawDataPtr rewritten(new Quillo::RawData(payload.getSize()));
        payload.write(*rewritten);
        message.setRawData(rewritten);
        Quillo::RawDataPtr flat = message.flatten();
        reply.body = flat->toString();
        armed = false;
        ++served;
        ++m_servedTo[request.query.count("name") ? request.query.at("name") : std::string()];
        return reply;
    }

    // Deltas that carried the records to this client.
    int servedTo(const std::string& clientId) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_servedTo.find(clientId);
        return it == m_servedTo.end() ? 0 : it->second;
    }

    std::atomic<bool> armed{false};
    std::atomic<bool> persistent{false};
    std::atomic<int> served{0};

private:
    std::unique_ptr<QuilloDev::DevApp> m_inner;
    std::vector<Quillo::Sync::FSSyncRecord> m_records;
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_servedTo;
};

std::vector<Quillo::Sync::FSSyncRecord> escapingRecords(const std::vector<std::string>& paths) {
    std::vector<Quillo::Sync::FSSyncRecord> records;
    std::int64_t version = 1;
    for (const std::string& path : paths) {
        for (std::int32_t type : {0, 1}) {
            records.push_back(
                intruderRecord(path + (type == 1 ? ".txt" : ""), type, version, type == 1 ? 5 : 0));
            ++version;
        }
    }
    return records;
}

TEST_F(Faults, AServerRecordLeavingTheSyncFolderTouchesNothingOutside) {
    const std::string outside = temp->path() + "/outside";
    Poco::File(outside).createDirectories();
    writeFile(outside + "/precious.txt", "keep me");
    // Relative climbs to the client's own folder and beyond, and an absolute path.
    std::shared_ptr<HostileSyncApp> app(new HostileSyncApp(
        serverOptions, escapingRecords({"../escaped", "a/../../escaped-too", "../../outside/planted",
                                        outside + "/absolute", "../..", "a/./../b"})));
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

// A record whose parent field leads through a link to outside, and one that would put its conflict
// copy there, are refused by every client in every cycle (the server keeps offering them, since no
// client claims to know them); nothing outside changes and syncing goes on around them.
TEST_F(Faults, HostileParentFieldsAreRefusedEveryCycleAndTouchNothingOutside) {
    const std::string outside = temp->path() + "/outside";
    const std::string theirCopy = "c(Conflict_intruder_2012-03-19-14-05-09).txt";
    const Tree outsideBefore{{"precious.txt", "keep me"}, {theirCopy, "someone's copy"}};
    for (const auto& entry : outsideBefore)
        writeFile(outside + "/" + entry.first, entry.second);
    Quillo::Sync::FSSyncRecord deeper = intruderRecord("h.txt", 1, 1, 6);
    deeper.setParent("link/made/deeper");
    Quillo::Sync::FSSyncRecord besideLink = intruderRecord("c.txt", 1, 2, 4);
    besideLink.setParent("link"); // a conflict with the local c.txt: its copy would go outside
    std::shared_ptr<HostileSyncApp> app(new HostileSyncApp(serverOptions, {deeper, besideLink}));
    server->mountApp("sync", app);
    // What the records name is there to download, so that nothing but the paths stops them.
    writeFile(server->filesRoot(kProfile) + "/h.txt", "hidden");

    // Both clients and the server hold `expected` (the server also the file planted for the trap).
    auto settled = [&](const Tree& expected) {
        Tree onServer = expected;
        onServer["h.txt"] = "hidden";
        auto own = [](const Tree& tree) {
            return without(tree, [](const std::string& p) { return p == "link"; });
        };
        return waitFor(
            [&] {
                return own(tree(*laptop)) == expected && own(tree(*desktop)) == expected &&
                       serverTree() == onServer;
            },
            60000);
    };

    write(*laptop, "c.txt", "ours");
    startAll();
    ASSERT_TRUE(settled({{"c.txt", "ours"}})) << failureReport();
    for (Client* client : {laptop, desktop})
        ASSERT_EQ(0, ::symlink(outside.c_str(), client->path("link").c_str()));
    app->persistent = true;
    ASSERT_TRUE(waitFor(
        [&] { return app->servedTo(laptop->clientId) >= 2 && app->servedTo(desktop->clientId) >= 2; }, 60000))
        << failureReport();

    write(*desktop, "after.txt", "after");
    EXPECT_TRUE(settled({{"c.txt", "ours"}, {"after.txt", "after"}})) << failureReport();
    EXPECT_EQ(outsideBefore, snapshot(outside));
}

} // namespace
