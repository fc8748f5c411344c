// Upload and download of one large file through QuilloConnector against a quillo-devserver
// process, beside curl moving the same file to and from the same server, and beside curl against
// a plain HTTP server (this program in another mode: it only stores a request's body and serves a
// file, so that it shows what the loopback and the disk allow without the devserver's own work).
// Each round runs every transfer once, interleaved, so that load from elsewhere on the machine hits
// all of them alike; each figure is the median of the rounds with their spread. The peak memory
// is this process's (the connector's) during its own transfers; the servers run apart.
//
//   connector_bench [size in MiB, default 1024] [rounds, default 5]
#include "connector/QuilloConnector.h"
#include "tools/bench/BenchProcess.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Looks up a line of /proc/self/status whose start matches `field` and parses the number after it,
// skipping the field and one more character; atol skips the remaining spaces and stops at the "
// kB" unit. Returns -1 when no line matches.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::char_traits<char>::length(field), field) == 0)
            return std::atol(line.c_str() + std::char_traits<char>::length(field) + 1);
    return -1;
}

// Resets the process's peak resident size so that each transfer reports its own peak.
void resetPeak() {
    // On Linux, writing 5 to clear_refs sets the peak resident size (VmHWM) back to the current
    // size. Without it, every transfer would report the highest peak of all transfers before it.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// One transfer's rounds: their times, the highest peak and whether every round succeeded.
struct Transfer {
    // `work` runs one transfer and reports success. `seconds` gets one entry per measure() call.
    Transfer(const char* name, std::function<bool()> work) : name(name), work(std::move(work)) {}
    const char* name;
    std::function<bool()> work;
    std::vector<double> seconds;
    long peakKiB = 0;
    bool ok = true;

    // The peak is reset before the clock starts, so the reset is not timed.
    void measure() {
        resetPeak();
        const auto start = std::chrono::steady_clock::now();
        // work() is called before `ok` is tested, so a transfer still runs in every round after a
        // failure. Once `ok` is false it stays false.
        ok = work() && ok;
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The kept peak is the largest over all rounds. A -1 from a missing field never lowers it.
        peakKiB = std::max(peakKiB, statusKiB("VmHWM:"));
    }
    // Needs at least one measured round, which the rounds floor of 1 in main ensures. With an even
    // count it takes the upper middle value: with 4 rounds, sorted index 2, the third.
    double median() const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// Rate is in decimal MB per second of the median time. For example, 1024 MiB is 1073741824 bytes;
// at a 2.0 s median that is about 536.9 MB/s. `ownMemory` asks for the peak column, which only
// means something for work done inside this process.
void print(const Transfer& transfer, long long bytes, bool ownMemory) {
    const auto range = std::minmax_element(transfer.seconds.begin(), transfer.seconds.end());
    std::printf("%-34s %8.1f MB/s  %7.2f s (%.2f to %.2f)", transfer.name, bytes / 1e6 / transfer.median(),
                transfer.median(), *range.first, *range.second);
    if (ownMemory)
        std::printf("  peak RSS %7.1f MiB", transfer.peakKiB / 1024.0);
    std::printf("  %s\n", transfer.ok ? "ok" : "FAILED");
}

// Compares the files in 1 MiB blocks. Unequal read counts mean the lengths differ. Both counts at
// 0 means both ended at the same point with every block equal.
bool sameContent(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (true) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount())
            return false;
        if (fa.gcount() == 0)
            return true;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
    }
}

// True only when the shell reports exit status 0. curl's -f makes an HTTP error status a non-zero
// exit, so a refused transfer counts as failed.
bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// The plain server: any GET is answered with the file `served`, any other request's body is
// written to `stored`.
class PlainHandler : public Poco::Net::HTTPRequestHandler {
public:
    PlainHandler(const std::string& served, const std::string& stored) : m_served(served), m_stored(stored) {}
    // Any GET, whatever its path, gets the whole served file. For any other method the body is
    // copied unparsed, multipart framing included, and truncation makes each request replace the
    // last.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_GET) {
            response.sendFile(m_served, "application/octet-stream");
            return;
        }
        std::vector<char> buffer(1 << 20);
        std::ofstream out(m_stored, std::ios::binary | std::ios::trunc);
        std::istream& in = request.stream();
        // The final short read still has its gcount bytes written before the loop ends.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            out.write(buffer.data(), in.gcount());
        }
        response.send() << "OK";
    }

private:
    std::string m_served, m_stored;
};

class PlainFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    PlainFactory(const std::string& served, const std::string& stored) : m_served(served), m_stored(stored) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // Poco's HTTPServer owns and deletes each handler, so every request gets a fresh one
        // holding copies of the two paths.
        return new PlainHandler(m_served, m_stored);
    }

private:
    std::string m_served, m_stored;
};

// Runs as the child process. Stops only on SIGTERM, as sent by ServerProcess::stop().
int servePlain(const std::string& served, const std::string& stored) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    // SIGTERM is blocked before the server starts its threads, so they inherit the mask and
    // sigwait below receives the signal instead of the process dying by default.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServer server(new PlainFactory(served, stored), socket, new Poco::Net::HTTPServerParams);
    server.start();
    // The "listening on " prefix is the ready text ServerProcess waits for. std::endl flushes,
    // which matters because standard output here is a file and would otherwise stay buffered.
    std::cout << "listening on http://127.0.0.1:" << socket.address().port() << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
    server.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--plain-server") == 0)
        return servePlain(argv[2], argv[3]);
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    // MiB to bytes: 1024 << 20 is 1073741824. A non-numeric argument gives 0 and an empty file.
    const long long bytes = mib << 20;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    // tempName only names a path; createDirectories makes it.
    const std::string root = Poco::TemporaryFile::tempName();
    Poco::File(root + "/local").createDirectories();
    Poco::File(root + "/plain").createDirectories();
    const std::string source = root + "/local/big.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(1 << 20);
        // Each 1 MiB block gets every 64th byte set from its block index and offset, so blocks
        // differ. For example, block 1 at offset 64 holds char(65). All other bytes stay zero.
        for (long long i = 0; i < mib; ++i) {
            for (std::size_t j = 0; j < block.size(); j += 64)
                block[j] = static_cast<char>(i + j);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    // Both servers run as separate processes, so their work never shows in this process's peak
    // memory.
    QuilloBench::ServerProcess server(QuilloBench::serverCommand(QUILLO_DEVSERVER_BIN, root + "/storage"),
                                      root + "/server.txt", "listening on ");
    QuilloBench::ServerProcess plain({QuilloBench::ownExecutable(), "--plain-server", source, root + "/plain/upload.bin"},
                                     root + "/plain.txt", "listening on ");

    Quillo::KeyValueMap settings(new std::map<std::string, std::string>{
        {"url", server.url()}, {"profile", QuilloBench::kProfile}, {"password", QuilloBench::kPassword}});
    Quillo::QuilloConnector connector(Quillo::KeyValueList{settings});
    if (!connector.Authenticate()) {
        std::fprintf(stderr, "login to the devserver failed\n");
        return 1;
    }
    // A throwaway request takes the connector's login cookie, so the curl runs use the same
    // session. The cookie is empty if none was set.
    Poco::Net::HTTPRequest probe;
    connector.setAuthCookies(probe);
    const std::string cookie = probe.get("Cookie", "");
    const std::string base = server.url();
    const std::string curlBase = "curl -s -f -o /dev/null -H 'Cookie: " + cookie + "' ";
    const std::string uploadUrl = base + "/upload?appname=sync&path=%2Ffiles&expandzip=0";
    const std::string downloaded = root + "/local/connector.bin";
    const std::string curlDownloaded = root + "/local/curl.bin";
    const std::string plainDownloaded = root + "/local/plain.bin";

    // The order is fixed, because the ratio lines below index these vectors. Index 0 must be the
    // connector's own transfer, which alone reports memory.
    std::vector<Transfer> uploads{
        {"connector upload", [&] { return connector.uploadFile("/files", source, "sync", -1); }},
        {"curl upload", [&] {
             return run(curlBase + "-H 'Offset: 0' -F 'attachment=@" + source + ";filename=big.bin' '" + uploadUrl +
                        "'");
         }},
        // The connector sends its form chunked (no length); curl does so only when told to.
        {"curl upload chunked", [&] {
             return run(curlBase + "-H 'Offset: 0' -H 'Transfer-Encoding: chunked' -F 'attachment=@" + source +
                        ";filename=big.bin' '" + uploadUrl + "'");
         }},
        {"curl upload, plain server", [&] {
             return run("curl -s -f -o /dev/null -H 'Transfer-Encoding: chunked' -F 'attachment=@" + source +
                        ";filename=big.bin' '" + plain.url() + "/upload'");
         }}};
    // Downloads fetch big.bin, which this round's uploads have just stored on the devserver. The
    // plain server serves the source file itself.
    std::vector<Transfer> downloads{
        {"connector download",
         [&] { return connector.downloadFile("/files", "big.bin", downloaded, "sync", -1, -1); }},
        {"curl download", [&] {
             return run("curl -s -f -o '" + curlDownloaded + "' -H 'Cookie: " + cookie + "' '" + base +
                        "/core/downloadfile?filepath=%2Ffiles&filename=big.bin'");
         }},
        {"curl download, plain server",
         [&] { return run("curl -s -f -o '" + plainDownloaded + "' '" + plain.url() + "/big.bin'"); }}};
    // Each round runs every upload and then every download once, so outside load spreads over all
    // of them.
    for (int round = 0; round < rounds; ++round) {
        for (Transfer& transfer : uploads)
            transfer.measure();
        for (Transfer& transfer : downloads)
            transfer.measure();
    }
    // Both servers stop before the checks. Their process times are not used here.
    server.stop();
    plain.stop();

    // Each round overwrites the downloaded files, so only the last round's content is compared.
    const bool same = sameContent(source, downloaded) && sameContent(source, curlDownloaded) &&
                      sameContent(source, plainDownloaded);
    std::printf("file %lld MiB over 127.0.0.1, median of %d rounds (spread in brackets); the devserver and the "
                "plain server run as processes of their own; peak RSS is the connector's process\n",
                mib, rounds);
    bool ok = same;
    for (const Transfer& transfer : uploads) {
        print(transfer, bytes, &transfer == &uploads.front());
        ok = ok && transfer.ok;
    }
    for (const Transfer& transfer : downloads) {
        print(transfer, bytes, &transfer == &downloads.front());
        ok = ok && transfer.ok;
    }
    // Each ratio is the other transfer's median time over the connector's. Above 1 means the
    // connector was faster.
    std::printf("upload ratio connector/curl            %.2f\n", uploads[1].median() / uploads[0].median());
    std::printf("upload ratio connector/curl chunked    %.2f\n", uploads[2].median() / uploads[0].median());
    std::printf("upload ratio connector/plain server    %.2f\n", uploads[3].median() / uploads[0].median());
    std::printf("download ratio connector/curl          %.2f\n", downloads[1].median() / downloads[0].median());
    std::printf("download ratio connector/plain server  %.2f\n", downloads[2].median() / downloads[0].median());
    std::printf("downloaded content %s\n", same ? "identical" : "DIFFERS");
    Poco::File(root).remove(true);
    // Exit status 1 if any round of any transfer failed or any download differed.
    return ok ? 0 : 1;
}
