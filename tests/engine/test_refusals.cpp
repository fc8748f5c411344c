// Records the server refuses at the end of a transaction, and files that change between their
// record and their upload, against the in-process devserver.

#include "support/EngineFixture.h"
#include "tests/support/Notifications.h"

#include "devserver/DevApp.h"
#include "store/FSActivity.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace QuilloTest;
using Quillo::Sync::FSSyncRecord;
using Quillo::Sync::FSWorker;

namespace {

const char* const kEndRoute = "/app/sync/endtransaction";

std::vector<std::string> sendPaths(const FSWorker& worker) {
    std::vector<std::string> paths;
    for (const auto& entry : worker.sendList)
        if (auto record = boost::dynamic_pointer_cast<FSSyncRecord>(entry))
            paths.push_back(record->getFullPath());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The sync application as it is, but its refusals name no record: only the first "command" record
// of an end-transaction reply is kept.
class UnnamedRefusals : public QuilloDev::DevApp {
public:
    explicit UnnamedRefusals(const QuilloDev::DevServerOptions& options)
        : m_app(QuilloDev::createSyncApp(options)) {}
    QuilloDev::DevReply handle(const QuilloDev::DevRequest& request,
                               const QuilloDev::DevFault* fault) override {
        QuilloDev::DevReply reply = m_app->handle(request, fault);
        const std::string::size_type first = reply.body.find("</command>");
        if (request.route == kEndRoute && first != std::string::npos)
            reply.body = reply.body.substr(0, first + 10) + "</reply>";
        return reply;
    }

private:
    std::unique_ptr<QuilloDev::DevApp> m_app;
};

// An account with a quota of 1000 bytes.
class RefusalTest : public ConnectedWorkerFixture {
protected:
    void configureServer(QuilloDev::DevServerOptions& options) override { options.quotaBytes = 1000; }

    // A file in the sync folder and its record, as the folder scan makes them.
    void localFile(const std::string& path, const std::string& content) {
        client.writeLocal(path, content);
        client.addFileRecord(path, static_cast<std::int64_t>(content.size()));
    }
    // `count` small files small/0.txt ... with content "file <i>".
    std::vector<std::string> smallFiles(int count) {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            paths.push_back("small/" + std::to_string(i) + ".txt");
            localFile(paths.back(), "file " + std::to_string(i));
        }
        return paths;
    }

    // The upload half of a cycle under the lock, as the cycle runs it; the end's result.
    bool uploadHalf() {
        EXPECT_TRUE(worker->doLock());
        bool received = false;
        worker->doGetSyncDelta(received);
        EXPECT_TRUE(received);
        bool ended = false;
        if (!worker->sendList.empty() && worker->doBeginTransaction() && worker->doSendFiles())
            ended = worker->doEndTransaction();
        worker->sendList.clear();
        EXPECT_TRUE(worker->doUnlock());
        return ended;
    }

    // What the server lacks of this client, by the next delta.
    std::vector<std::string> stillToSend() {
        EXPECT_TRUE(worker->doLock());
        bool received = false;
        worker->doGetSyncDelta(received);
        std::vector<std::string> paths = sendPaths(*worker);
        worker->sendList.clear();
        EXPECT_TRUE(worker->doUnlock());
        return paths;
    }

    // Activity entries of one type.
    std::vector<std::string> activities(int type) {
        Quillo::Sync::FSActivityList all;
        EXPECT_TRUE(db->getActivities(all));
        std::vector<std::string> messages;
        for (const auto& entry : all)
            if (entry->type == type)
                messages.push_back(entry->message);
        std::sort(messages.begin(), messages.end());
        return messages;
    }

    bool allOnServer(const std::vector<std::string>& paths) {
        for (const std::string& path : paths)
            if (!serverExists(path) || readServer(path) != client.readLocal(path))
                return false;
        return true;
    }
};

} // namespace

// The reply names the record over the quota: the others go in the same cycle, the refused one is
// told once, kept in the delta, tried on its own later and later, and goes once its file is smaller.
TEST_F(RefusalTest, ARecordOverTheQuotaHoldsBackOnlyItself) {
    const std::vector<std::string> small = smallFiles(6);
    localFile("big.bin", std::string(2000, 'b'));

    EXPECT_FALSE(uploadHalf());
    EXPECT_TRUE(allOnServer(small)) << log->dump();
    EXPECT_FALSE(serverExists("big.bin"));
    EXPECT_EQ(2, server->requestCount(kEndRoute)) << "all, then all but the refused one";
    EXPECT_EQ(1, log->count("FS END TRANSACTION FAILED: exceededsyncsize")) << log->dump();
    EXPECT_EQ(1, log->count("FS Record Refused: big.bin: exceededsyncsize")) << log->dump();
    EXPECT_EQ(std::vector<std::string>{"Not sent: big.bin (over the sync quota)"}, activities(5));
    EXPECT_EQ(small.size(), activities(2).size());
    EXPECT_EQ(
        (std::vector<std::string>{"Exceed Sync Quota: Upgrade", "Not sent: big.bin (over the sync quota)"}),
        TestSupport::takeMessages(worker->notifications));

    // The server took the others' status set without learning of the refused record.
    EXPECT_EQ(std::vector<std::string>{"big.bin"}, stillToSend());
    TestClient other = makeClient("Other PC");
    boost::shared_ptr<FSWorker> second = makeWorker(other);
    ASSERT_TRUE(second->doLock());
    bool received = false;
    second->doGetSyncDelta(received);
    EXPECT_EQ(small.size(), second->downloadList.size());
    ASSERT_TRUE(second->doUnlock());

    // The next cycles: tried again, refused again, not told again; after a few tries it waits.
    const int ends = server->requestCount(kEndRoute);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(uploadHalf());
    EXPECT_EQ(ends + 3, server->requestCount(kEndRoute));
    EXPECT_EQ(1, log->count("FS Record Refused: big.bin: exceededsyncsize"));
    EXPECT_TRUE(TestSupport::takeMessages(worker->notifications).empty());
    // Then it waits: neither uploaded nor sent.
    const int uploads = server->requestCount("/upload");
    EXPECT_TRUE(uploadHalf());
    EXPECT_EQ(ends + 3, server->requestCount(kEndRoute));
    EXPECT_EQ(uploads, server->requestCount("/upload"));
    EXPECT_TRUE(log->has("FS Held Back: big.bin"));
    EXPECT_EQ(std::vector<std::string>{"big.bin"}, stillToSend());

    // The file changed: it goes with the next cycle, whatever its wait.
    localFile("big.bin", std::string(500, 'c'));
    EXPECT_TRUE(uploadHalf()) << log->dump();
    EXPECT_EQ(std::string(500, 'c'), readServer("big.bin"));
    EXPECT_TRUE(stillToSend().empty());
    EXPECT_TRUE(worker->heldBack.empty());
}

// A server whose refusal names no record: halves of the list go until the refused record is
// alone; every other record reaches the server in the same cycle.
TEST_F(RefusalTest, ARefusalThatNamesNoRecordIsNarrowedDownByHalves) {
    server->mountApp("sync", std::make_shared<UnnamedRefusals>(serverOptions));
    const std::vector<std::string> small = smallFiles(9);
    localFile("small/big.bin", std::string(2000, 'b'));

    EXPECT_FALSE(uploadHalf());
    EXPECT_TRUE(allOnServer(small)) << log->dump();
    EXPECT_FALSE(serverExists("small/big.bin"));
    // Ten records: at most two requests for each halving, and one for the whole.
    EXPECT_LE(server->requestCount(kEndRoute), 9);
    EXPECT_EQ(1, log->count("FS Record Refused: small/big.bin: exceededsyncsize")) << log->dump();
    EXPECT_EQ(0, log->countPrefix("FS Record Refused: small/0")) << log->dump();
    EXPECT_EQ(std::vector<std::string>{"small/big.bin"}, stillToSend());
}

// A file changed between its record and its upload: one that grew goes as the record says and the
// transaction is taken; one that shrank is left out without a refusal and goes once it is recorded
// anew. The others go either way.
TEST_F(RefusalTest, AFileChangedSinceItsRecordDoesNotRefuseTheTransaction) {
    const std::vector<std::string> small = smallFiles(3);
    localFile("grew.log", "first line\n");
    client.writeLocal("grew.log", "first line\nsecond line\n");
    localFile("shrank.txt", "a longer text than later");
    client.writeLocal("shrank.txt", "short");

    EXPECT_TRUE(uploadHalf()) << log->dump();
    EXPECT_TRUE(allOnServer(small));
    EXPECT_EQ("first line\n", readServer("grew.log"));
    EXPECT_FALSE(serverExists("shrank.txt"));
    EXPECT_EQ(0, log->countPrefix("FS END TRANSACTION FAILED")) << log->dump();
    EXPECT_TRUE(activities(5).empty());
    EXPECT_TRUE(TestSupport::takeMessages(worker->notifications).empty());
    EXPECT_EQ(std::vector<std::string>{"shrank.txt"}, stillToSend());

    // The scan records both as they are now.
    client.addFileRecord("grew.log", 23);
    client.addFileRecord("shrank.txt", 5);
    EXPECT_TRUE(uploadHalf()) << log->dump();
    EXPECT_EQ("first line\nsecond line\n", readServer("grew.log"));
    EXPECT_EQ("short", readServer("shrank.txt"));
    EXPECT_TRUE(stillToSend().empty());
}
