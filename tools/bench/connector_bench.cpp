// Upload and download of one large file through QuilloConnector against an in-process devserver,
// beside curl moving the same file to and from the same server in the same run.
// Usage: connector_bench [size in MiB, default 1024] [rounds, default 3]
// Each round runs every transfer once, interleaved, so that load from elsewhere on the machine
// hits all of them alike; the best round of each is printed.
#include "connector/QuilloConnector.h"
#include "devserver/DevServer.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::char_traits<char>::length(field), field) == 0)
            return std::atol(line.c_str() + std::char_traits<char>::length(field) + 1);
    return -1;
}

// Resets the process's peak resident size so that each phase reports its own peak.
void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

struct Phase {
    double seconds = 0;
    long peakKiB = 0;
    bool ok = false;
};

// Keeps the fastest round, the highest peak and whether every round succeeded.
void keepBest(Phase& best, const Phase& round, bool first) {
    if (first) {
        best = round;
        return;
    }
    best.ok = best.ok && round.ok;
    best.peakKiB = std::max(best.peakKiB, round.peakKiB);
    best.seconds = std::min(best.seconds, round.seconds);
}

Phase measure(const std::function<bool()>& work) {
    resetPeak();
    Phase phase;
    const auto start = std::chrono::steady_clock::now();
    phase.ok = work();
    phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    phase.peakKiB = statusKiB("VmHWM:");
    return phase;
}

void print(const char* name, const Phase& phase, long long bytes) {
    std::printf("%-22s %8.1f MB/s  %7.2f s  peak RSS %7.1f MiB  %s\n", name, bytes / 1e6 / phase.seconds,
                phase.seconds, phase.peakKiB / 1024.0, phase.ok ? "ok" : "FAILED");
}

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

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const long long bytes = mib << 20;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string root = Poco::TemporaryFile::tempName();
    Poco::File(root + "/local").createDirectories();
    const std::string source = root + "/local/big.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (long long i = 0; i < mib; ++i) {
            for (std::size_t j = 0; j < block.size(); j += 64)
                block[j] = static_cast<char>(i + j);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    QuilloDev::DevServerOptions options;
    options.storage = root + "/storage";
    QuilloDev::DevAccount account;
    account.profile = "bench";
    account.password = "bench-password";
    options.accounts.push_back(account);
    options.mainProfile = "bench";
    QuilloDev::DevServer server(options);
    server.start();

    Quillo::KeyValueMap settings(new std::map<std::string, std::string>{
        {"url", server.baseUrl()}, {"profile", "bench"}, {"password", "bench-password"}});
    Quillo::QuilloConnector connector(Quillo::KeyValueList{settings});
    if (!connector.Authenticate()) {
        std::fprintf(stderr, "login to the devserver failed\n");
        return 1;
    }
    Poco::Net::HTTPRequest probe;
    connector.setAuthCookies(probe);
    const std::string cookie = probe.get("Cookie", "");
    const std::string base = server.baseUrl();
    const std::string curlBase = "curl -s -f -o /dev/null -H 'Cookie: " + cookie + "' ";

    const std::string downloaded = root + "/local/connector.bin";
    const std::string curlDownloaded = root + "/local/curl.bin";

    Phase up, curlUp, curlUpChunked, down, curlDown;
    for (int round = 0; round < rounds; ++round) {
        const bool first = round == 0;
        Phase upNow = measure([&] { return connector.uploadFile("/files", source, "sync", -1); });
        Phase curlUpNow = measure([&] {
            return run(curlBase + "-H 'Offset: 0' -F 'attachment=@" + source + ";filename=big.bin' '" + base +
                       "/upload?appname=sync&path=%2Ffiles&expandzip=0'");
        });
        // The connector sends its form chunked (no length); curl does so only when told to.
        Phase curlUpChunkedNow = measure([&] {
            return run(curlBase + "-H 'Offset: 0' -H 'Transfer-Encoding: chunked' -F 'attachment=@" + source +
                       ";filename=big.bin' '" + base + "/upload?appname=sync&path=%2Ffiles&expandzip=0'");
        });
        Phase downNow =
            measure([&] { return connector.downloadFile("/files", "big.bin", downloaded, "sync", -1, -1); });
        Phase curlDownNow = measure([&] {
            return run("curl -s -f -o '" + curlDownloaded + "' -H 'Cookie: " + cookie + "' '" + base +
                       "/core/downloadfile?filepath=%2Ffiles&filename=big.bin'");
        });
        keepBest(up, upNow, first);
        keepBest(curlUp, curlUpNow, first);
        keepBest(curlUpChunked, curlUpChunkedNow, first);
        keepBest(down, downNow, first);
        keepBest(curlDown, curlDownNow, first);
    }
    server.stop();

    const bool same = sameContent(source, downloaded) && sameContent(source, curlDownloaded);
    std::printf(
        "file %lld MiB over 127.0.0.1, best of %d rounds (devserver in this process; peak RSS is this "
        "process, curl's own memory not included)\n",
        mib, rounds);
    print("connector upload", up, bytes);
    print("curl upload", curlUp, bytes);
    print("curl upload chunked", curlUpChunked, bytes);
    print("connector download", down, bytes);
    print("curl download", curlDown, bytes);
    std::printf("upload ratio connector/curl   %.2f\n", curlUp.seconds / up.seconds);
    std::printf("upload ratio connector/curl chunked %.2f\n", curlUpChunked.seconds / up.seconds);
    std::printf("download ratio connector/curl %.2f\n", curlDown.seconds / down.seconds);
    std::printf("downloaded content %s\n", same ? "identical" : "DIFFERS");
    Poco::File(root).remove(true);
    return up.ok && down.ok && curlUp.ok && curlUpChunked.ok && curlDown.ok && same ? 0 : 1;
}
