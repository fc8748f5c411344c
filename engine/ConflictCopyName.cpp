#include "engine/ConflictCopyName.h"

#include "basekit/Util.h"
#include "engine/SafePath.h"

#include <unistd.h>

#include <algorithm>

namespace Quillo {
namespace Sync {

namespace {

const char* const kMarker = "(Conflict_";
const std::size_t kMarkerSize = 10;
const char* const kTimeForm = "dddd-dd-dd-dd-dd-dd";
const std::size_t kTimeSize = 19;
const std::size_t kDefaultNameLimit = 255;
// A shortened copy name keeps, after what is left of the stem, this mark and the start of the
// SHA-1 of the whole file name in hex: two long names that begin alike give copies of their own.
const char kNameDigestMark = '~';
const std::size_t kNameDigestSize = 8;
const std::size_t kNameDigestPart = 1 + kNameDigestSize;

struct SplitName {
    std::string stem;
    std::string dotExtension; // "" or "." and the extension
};

SplitName split(const std::string& fileName) {
    const std::string::size_type dot = fileName.rfind('.');
    if (dot == std::string::npos)
        return SplitName{fileName, std::string()};
    return SplitName{fileName.substr(0, dot), fileName.substr(dot)};
}

// The longest start of `text` of at most `bytes` bytes that does not cut a UTF-8 character.
std::string cutAtCharacter(const std::string& text, std::size_t bytes) {
    if (bytes >= text.size())
        return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
        --bytes;
    return text.substr(0, bytes);
}

// The copy's name is head, the time and tail.
struct CopyForm {
    std::string head;
    std::string tail;
};

std::string nameDigest(const std::string& fileName) {
    return kNameDigestMark + Util::getSHA1Hash(fileName).substr(0, kNameDigestSize);
}

// Stem, peer name and extension cut to fit `maxBytes` beside the marker and the time.
SplitName fitted(const std::string& fileName, std::string& peer, std::size_t maxBytes) {
    SplitName parts = split(fileName);
    auto size = [&] {
        return parts.stem.size() + kMarkerSize + peer.size() + 1 + kTimeSize + 1 + parts.dotExtension.size();
    };
    // The longer of stem and peer name gives way first, so that a long friendly name does not take
    // the file's own name away, and the extension only when both are gone.
    while (size() > maxBytes && !(parts.stem.empty() && peer.empty())) {
        const std::size_t excess = size() - maxBytes;
        std::string& longer = parts.stem.size() >= peer.size() ? parts.stem : peer;
        const std::string& other = &longer == &peer ? parts.stem : peer;
        const std::size_t target = longer.size() - std::min(longer.size() - other.size(), excess);
        longer = cutAtCharacter(longer, target == longer.size() ? target - 1 : target);
    }
    if (size() > maxBytes) {
        const std::size_t over = size() - maxBytes;
        std::string& extension = parts.dotExtension;
        extension = cutAtCharacter(extension, extension.size() > over ? extension.size() - over : 0);
    }
    return parts;
}

CopyForm copyForm(const std::string& fileName, const std::string& friendly, std::size_t maxBytes) {
    // The peer's name must not add a path component to the copy's name.
    const std::string wholePeer = toNameComponent(friendly);
    std::string peer = wholePeer;
    SplitName parts = fitted(fileName, peer, maxBytes);
    const SplitName whole = split(fileName);
    if (parts.stem.size() < whole.stem.size() || parts.dotExtension.size() < whole.dotExtension.size()) {
        // What is left of the name no longer tells the file: the digest of the whole name does.
        peer = wholePeer;
        parts = fitted(fileName, peer, maxBytes > kNameDigestPart ? maxBytes - kNameDigestPart : 0);
        parts.stem += nameDigest(fileName);
    }
    return CopyForm{parts.stem + kMarker + peer + "_", ")" + parts.dotExtension};
}

bool isTimeText(const std::string& text, std::size_t at) {
    if (text.size() < at + kTimeSize)
        return false;
    for (std::size_t i = 0; i < kTimeSize; ++i) {
        const char c = text[at + i];
        if (kTimeForm[i] == 'd' ? (c < '0' || c > '9') : c != kTimeForm[i])
            return false;
    }
    return true;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::string conflictCopyName(const std::string& fileName, const std::string& friendly,
                             const std::string& when, std::size_t maxBytes) {
    const CopyForm form = copyForm(fileName, friendly, maxBytes);
    return form.head + when + form.tail;
}

bool isConflictCopyFrom(const std::string& name, const std::string& fileName, const std::string& friendly,
                        std::size_t maxBytes) {
    const CopyForm form = copyForm(fileName, friendly, maxBytes);
    return name.size() == form.head.size() + kTimeSize + form.tail.size() &&
           name.compare(0, form.head.size(), form.head) == 0 && endsWith(name, form.tail) &&
           isTimeText(name, form.head.size());
}

bool isConflictCopyOf(const std::string& name, const std::string& fileName) {
    const SplitName parts = split(fileName);
    const std::string::size_type marker = name.find(kMarker);
    if (marker == std::string::npos)
        return false;
    if (marker == parts.stem.size() && name.compare(0, marker, parts.stem) == 0) {
        const std::string tail = ")" + parts.dotExtension;
        return name.size() >= marker + kMarkerSize + tail.size() && endsWith(name, tail);
    }
    // A shortened copy: a start of the stem, then the digest of this very file's name; its
    // extension may have been cut too.
    if (marker < kNameDigestPart || marker - kNameDigestPart > parts.stem.size() ||
        name.compare(marker - kNameDigestPart, kNameDigestPart, nameDigest(fileName)) != 0 ||
        parts.stem.compare(0, marker - kNameDigestPart, name, 0, marker - kNameDigestPart) != 0)
        return false;
    for (std::size_t kept = parts.dotExtension.size() + 1; kept-- > 0;) {
        const std::string tail = ")" + parts.dotExtension.substr(0, kept);
        if (name.size() >= marker + kMarkerSize + tail.size() && endsWith(name, tail))
            return true;
    }
    return false;
}

std::size_t nameLimitOf(const std::string& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : kDefaultNameLimit;
}

} // namespace Sync
} // namespace Quillo
