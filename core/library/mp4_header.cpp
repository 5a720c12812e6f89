#include "core/library/mp4_header.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/process.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// A movie header larger than this is not read (one of an hour at 60 frames a second takes about
// a megabyte).
constexpr std::uint64_t kMaxMovieBox = 64ull << 20;

using Bytes = std::span<const unsigned char>;

constexpr std::uint32_t tag(const char (&name)[5]) {
    return (std::uint32_t(static_cast<unsigned char>(name[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(name[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(name[2])) << 8) | std::uint32_t(static_cast<unsigned char>(name[3]));
}

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t be64(const unsigned char* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

// The boxes lying one after another in a byte range.
class BoxWalk {
public:
    explicit BoxWalk(Bytes data) : data_(data) {}

    // The next box's type and content; false at the end and, with damaged() set, on a box that
    // does not fit.
    bool next(std::uint32_t& type, Bytes& content) {
        const std::size_t left = data_.size() - pos_;
        if (left == 0) return false;
        if (left < 8) return fail();
        std::uint64_t size = be32(&data_[pos_]);
        type = be32(&data_[pos_ + 4]);
        std::size_t header = 8;
        if (size == 1) {
            if (left < 16) return fail();
            size = be64(&data_[pos_ + 8]);
            header = 16;
        } else if (size == 0) {
            size = left;
        }
        if (size < header || size > left) return fail();
        content = data_.subspan(pos_ + header, static_cast<std::size_t>(size) - header);
        pos_ += static_cast<std::size_t>(size);
        return true;
    }
    bool damaged() const { return damaged_; }

private:
    bool fail() {
        damaged_ = true;
        return false;
    }
    Bytes data_;
    std::size_t pos_ = 0;
    bool damaged_ = false;
};

// The first box of the type among the boxes of `data`; none when absent or damaged.
std::optional<Bytes> child(Bytes data, std::uint32_t wanted) {
    BoxWalk walk(data);
    std::uint32_t type = 0;
    Bytes content;
    while (walk.next(type, content))
        if (type == wanted) return content;
    return std::nullopt;
}

struct Track {
    std::uint32_t handler = 0;
    std::uint32_t width = 0, height = 0;  // of a video track's first sample description
};

std::optional<Track> read_track(Bytes trak) {
    const auto mdia = child(trak, tag("mdia"));
    if (!mdia) return std::nullopt;
    const auto hdlr = child(*mdia, tag("hdlr"));
    // version and flags, a reserved word, then the handler type
    if (!hdlr || hdlr->size() < 12) return std::nullopt;
    Track track;
    track.handler = be32(hdlr->data() + 8);
    if (track.handler != tag("vide")) return track;
    const auto minf = child(*mdia, tag("minf"));
    const auto stbl = minf ? child(*minf, tag("stbl")) : std::nullopt;
    const auto stsd = stbl ? child(*stbl, tag("stsd")) : std::nullopt;
    // version and flags, the entry count, then the entries; a visual entry holds its width and
    // height 24 bytes into its content (after its 8-byte box header).
    if (!stsd || stsd->size() < 8 || be32(stsd->data() + 4) == 0) return std::nullopt;
    BoxWalk entries(stsd->subspan(8));
    std::uint32_t type = 0;
    Bytes entry;
    if (!entries.next(type, entry) || entry.size() < 28) return std::nullopt;
    track.width = be16(entry.data() + 24);
    track.height = be16(entry.data() + 26);
    return track;
}

std::optional<MediaProbe> read_movie(Bytes moov) {
    std::optional<std::uint64_t> timescale, duration;
    std::vector<Track> tracks;
    BoxWalk walk(moov);
    std::uint32_t type = 0;
    Bytes content;
    while (walk.next(type, content)) {
        if (type == tag("mvex")) return std::nullopt;  // fragments carry the length elsewhere
        if (type == tag("mvhd")) {
            if (content.empty()) return std::nullopt;
            if (content[0] == 0 && content.size() >= 20) {
                timescale = be32(content.data() + 12);
                duration = be32(content.data() + 16);
            } else if (content[0] == 1 && content.size() >= 32) {
                timescale = be32(content.data() + 20);
                duration = be64(content.data() + 24);
            } else {
                return std::nullopt;
            }
        } else if (type == tag("trak")) {
            auto track = read_track(content);
            if (!track) return std::nullopt;
            tracks.push_back(*track);
        }
    }
    if (walk.damaged() || !timescale || !duration) return std::nullopt;
    if (*timescale == 0 || *duration == 0 || *duration >= (1ull << 62)) return std::nullopt;

    const auto video = std::find_if(tracks.begin(), tracks.end(), [](const Track& t) { return t.handler == tag("vide"); });
    if (video == tracks.end() || video->width == 0 || video->height == 0) return std::nullopt;
    // Microseconds, rounded to the nearest with halves away from zero, as FFmpeg rescales it.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(*duration) * 1'000'000u + *timescale / 2;
    const auto micros = static_cast<std::uint64_t>(scaled / *timescale);
    MediaProbe probe;
    probe.duration_seconds = static_cast<double>(micros) / 1e6;
    probe.width = video->width;
    probe.height = video->height;
    probe.has_audio = std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return t.handler == tag("soun"); });
    return probe;
}

bool read_at(int fd, std::uint64_t offset, unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<MediaProbe> read_mp4_header(const fs::path& media) {
    const UniqueFd fd(::open(media.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end <= 0) return std::nullopt;
    const auto file_size = static_cast<std::uint64_t>(end);

    std::uint64_t offset = 0;
    bool first = true;
    while (offset + 8 <= file_size) {
        unsigned char header[16];
        const std::size_t header_read = file_size - offset >= 16 ? 16 : 8;
        if (!read_at(fd.get(), offset, header, header_read)) return std::nullopt;
        std::uint64_t size = be32(header);
        const std::uint32_t type = be32(header + 4);
        std::uint64_t header_size = 8;
        if (size == 1) {
            if (header_read < 16) return std::nullopt;
            size = be64(header + 8);
            header_size = 16;
        } else if (size == 0) {
            size = file_size - offset;
        }
        if (size < header_size || size > file_size - offset) return std::nullopt;
        if (first && type != tag("ftyp")) return std::nullopt;
        first = false;
        if (type == tag("moof")) return std::nullopt;
        if (type == tag("moov")) {
            const std::uint64_t length = size - header_size;
            if (length > kMaxMovieBox) return std::nullopt;
            std::vector<unsigned char> moov(static_cast<std::size_t>(length));
            if (!read_at(fd.get(), offset + header_size, moov.data(), moov.size())) return std::nullopt;
            return read_movie(moov);
        }
        offset += size;
    }
    return std::nullopt;
}

}  // namespace kivo
