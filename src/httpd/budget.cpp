// Shares of what a server's clients may make it hold: the client key, the
// budget of body bytes in memory, and the memory those bytes live in.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "httpd/httpd.h"

namespace zaro::httpd {

// Text without a colon, or that does not parse as IPv6, becomes the key unchanged, so such a
// client is still counted, by its exact text.
std::string clientKey(std::string_view ip) {
    std::string text(ip);
    unsigned char a[16];
    if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), a) != 1) return text;
    // An IPv4 address written as IPv6 is that IPv4 address.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char out[INET6_ADDRSTRLEN];
    if (std::memcmp(a, kMapped, sizeof kMapped) == 0) return ::inet_ntop(AF_INET, a + 12, out, sizeof out);
    // Clears the last 8 of the 16 bytes, so addresses that share their first 64 bits get one key
    // and one share.
    std::memset(a + 8, 0, 8);
    ::inet_ntop(AF_INET6, a, out, sizeof out);
    return std::string(out) + "/64";
}

// Takes the new size in full or, when refused, leaves the lease and the counts as they were.
// Growth is tried in the part the lease is in, then in the other; its bytes are never split
// between them.
bool BodyBudget::Lease::resize(std::size_t to) {
    BodyBudget& b = *budget_;
    const Limits& lim = b.limits_;
    const std::size_t from = bytes_;
    if (to == from) return true;
    std::lock_guard lock(b.mu_);
    Held& mine = b.byClient_[client_];
    // Drops a client's entry once it holds nothing, so the map does not grow with past or refused
    // clients. It must come last, since mine dangles after the erase.
    auto settle = [&](bool ok) {
        if (mine.general == 0 && mine.reserved == 0) b.byClient_.erase(client_);
        return ok;
    };
    if (to < from) {
        (reserved_ ? b.reserved_ : b.general_) -= from - to;
        (reserved_ ? mine.reserved : mine.general) -= from - to;
        bytes_ = to;
        return settle(true);
    }
    const std::size_t general = lim.total - lim.reserve;
    // Room in the general part or the reserve, with this lease's own bytes
    // counted as given back when it would move there from the other.
    auto fitsGeneral = [&](std::size_t own) {
        return b.general_ - own + to <= general && mine.general - own + to <= lim.perClient;
    };
    auto fitsReserve = [&](std::size_t own) {
        return to <= lim.small && b.reserved_ - own + to <= lim.reserve && mine.reserved - own + to <= lim.small;
    };
    auto move = [&](bool reserve) {
        (reserved_ ? b.reserved_ : b.general_) -= from;
        (reserved_ ? mine.reserved : mine.general) -= from;
        (reserve ? b.reserved_ : b.general_) += to;
        (reserve ? mine.reserved : mine.general) += to;
        reserved_ = reserve;
        bytes_ = to;
        return settle(true);
    };
    if (reserved_ ? fitsReserve(from) : fitsGeneral(from)) return move(reserved_);
    // The other part must take the whole size: with general full at 100, growing from 4 to 10
    // there would make 106, so the reserve needs room for all 10, and general gets 4 back.
    if (reserved_ ? fitsGeneral(0) : fitsReserve(0)) return move(!reserved_);
    return settle(false);
}

std::size_t BodyBudget::held() const {
    std::lock_guard lock(mu_);
    return general_ + reserved_;
}

std::size_t BodyBudget::held(const std::string& client) const {
    std::lock_guard lock(mu_);
    auto it = byClient_.find(client);
    return it == byClient_.end() ? 0 : it->second.general + it->second.reserved;
}

namespace {

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

BodyBytes::~BodyBytes() {
    if (mapped_ > 0) ::munmap(data_, mapped_);
}

void BodyBytes::reserve(std::size_t n) {
    if (n <= room_) return;
    if (n <= kOnHeap) {
        std::unique_ptr<char[]> bigger(new char[n]);
        if (size_ > 0) std::memcpy(bigger.get(), data_, size_);
        heap_ = std::move(bigger);
        data_ = heap_.get();
    } else {
        // Rounds up to whole pages: with 4096-byte pages, 10000 becomes 12288. Growing an existing
        // mapping may move it, so pointers into the old data go stale.
        const std::size_t want = (n + pageSize() - 1) / pageSize() * pageSize();
        void* p = mapped_ > 0 ? ::mremap(data_, mapped_, want, MREMAP_MAYMOVE)
                              : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Needed only on the first move off the heap, and before heap_.reset() frees the source.
        if (mapped_ == 0 && size_ > 0) std::memcpy(p, data_, size_);
        heap_.reset();
        data_ = static_cast<char*>(p);
        mapped_ = want;
    }
    room_ = n;
}

// An anonymous page takes memory only once touched, so a mapping counts by the pages used: 5000
// bytes in a 12288-byte mapping count as 8192 with 4096-byte pages.
std::size_t BodyBytes::footprint(std::size_t used) const {
    if (mapped_ == 0) return room_;
    return std::min(mapped_, (used + pageSize() - 1) / pageSize() * pageSize());
}

}  // namespace zaro::httpd
