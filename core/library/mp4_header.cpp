#include "core/library/mp4_header.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
           (std::uint32_t(static_cast<unsigned char>(name[2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(name[3]));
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

    const auto video =
        std::find_if(tracks.begin(), tracks.end(), [](const Track& t) { return t.handler == tag("vide"); });
    if (video == tracks.end() || video->width == 0 || video->height == 0) return std::nullopt;
    // Microseconds, rounded to the nearest with halves away from zero, as FFmpeg rescales it.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(*duration) * 1'000'000u + *timescale / 2;
    const auto micros = static_cast<std::uint64_t>(scaled / *timescale);
    MediaProbe probe;
    probe.duration_seconds = static_cast<double>(micros) / 1e6;
    probe.width = video->width;
    probe.height = video->height;
    probe.has_audio =
        std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return t.handler == tag("soun"); });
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

// The content of the movie box of an MP4 file (any top-level boxes before it are skipped); none for
// a file that does not start with "ftyp", a fragmented one, or one whose boxes do not fit.
std::optional<std::vector<unsigned char>> read_movie_box(const fs::path& media) {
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
            return moov;
        }
        offset += size;
    }
    return std::nullopt;
}

// Whether FFmpeg's MP4 writer made the movie: its user data names the writer "Lavf..." (in the
// iTunes-style tool tag of an MP4 file, or the software tag of a QuickTime one).
bool written_by_ffmpeg(Bytes moov) {
    const auto udta = child(moov, tag("udta"));
    if (!udta) return false;
    static constexpr std::string_view kWriter = "Lavf";
    return std::search(udta->begin(), udta->end(), kWriter.begin(), kWriter.end()) != udta->end();
}

// ---- Key frames ---------------------------------------------------------------------------------

// One run of a run-length table (stts, ctts): `count` samples with the same value.
struct Run {
    std::uint32_t count = 0;
    std::int64_t value = 0;
};

// The runs of a table whose content is version and flags, the entry count and the entries of two
// 32-bit words; `signed_values` reads the second word as signed. None when it does not fit.
std::optional<std::vector<Run>> read_runs(Bytes table, bool signed_values) {
    if (table.size() < 8) return std::nullopt;
    const std::uint32_t entries = be32(table.data() + 4);
    if ((table.size() - 8) / 8 < entries) return std::nullopt;
    std::vector<Run> runs(entries);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const unsigned char* p = table.data() + 8 + std::size_t{i} * 8;
        runs[i].count = be32(p);
        const std::uint32_t raw = be32(p + 4);
        runs[i].value = signed_values ? std::int64_t{static_cast<std::int32_t>(raw)} : std::int64_t{raw};
    }
    return runs;
}

// The presentation times of the key frames of the first video track, from its tables, as FFmpeg's
// MP4 reader gives them: decode times from the time-to-sample table, plus the composition offsets,
// less the start of the one edit, plus a delay before it. Only the plain layouts are taken: sync
// samples listed (or none, when every sample is one), no partial sync samples, composition offsets
// that are not negative, no edit, or one edit at normal speed that starts at the first frame shown
// (after an empty edit or not).
std::optional<std::vector<double>> read_keyframes(Bytes moov) {
    BoxWalk walk(moov);
    std::uint32_t type = 0;
    Bytes trak;
    std::optional<Bytes> video;
    std::uint32_t movie_timescale = 0;
    while (walk.next(type, trak)) {
        if (type == tag("mvex")) return std::nullopt;
        if (type == tag("mvhd") && !trak.empty()) {
            if (trak[0] == 0 && trak.size() >= 16) movie_timescale = be32(trak.data() + 12);
            if (trak[0] == 1 && trak.size() >= 24) movie_timescale = be32(trak.data() + 20);
            continue;
        }
        if (video || type != tag("trak")) continue;
        const auto mdia = child(trak, tag("mdia"));
        const auto hdlr = mdia ? child(*mdia, tag("hdlr")) : std::nullopt;
        if (hdlr && hdlr->size() >= 12 && be32(hdlr->data() + 8) == tag("vide")) video = trak;
    }
    if (walk.damaged() || !video) return std::nullopt;
    const auto mdia = child(*video, tag("mdia"));
    const auto mdhd = child(*mdia, tag("mdhd"));
    const auto minf = child(*mdia, tag("minf"));
    const auto stbl = minf ? child(*minf, tag("stbl")) : std::nullopt;
    if (!mdhd || !stbl || mdhd->empty()) return std::nullopt;
    std::uint32_t timescale = 0;
    if ((*mdhd)[0] == 0 && mdhd->size() >= 16)
        timescale = be32(mdhd->data() + 12);
    else if ((*mdhd)[0] == 1 && mdhd->size() >= 24)
        timescale = be32(mdhd->data() + 20);
    if (timescale == 0) return std::nullopt;

    if (child(*stbl, tag("stps"))) return std::nullopt;
    const auto stts = child(*stbl, tag("stts"));
    if (!stts) return std::nullopt;
    const auto durations = read_runs(*stts, false);
    if (!durations) return std::nullopt;
    std::vector<Run> offsets;
    if (const auto ctts = child(*stbl, tag("ctts"))) {
        auto runs = read_runs(*ctts, true);
        if (!runs) return std::nullopt;
        offsets = std::move(*runs);
    }
    std::optional<std::vector<std::uint32_t>> sync;  // 1-based sample numbers, ascending
    if (const auto stss = child(*stbl, tag("stss"))) {
        if (stss->size() < 8) return std::nullopt;
        const std::uint32_t entries = be32(stss->data() + 4);
        // An empty table leaves the key frames to the codec's parser.
        if (entries == 0 || (stss->size() - 8) / 4 < entries) return std::nullopt;
        sync.emplace(entries);
        for (std::uint32_t i = 0; i < entries; ++i) (*sync)[i] = be32(stss->data() + 8 + std::size_t{i} * 4);
        for (std::uint32_t i = 0; i < entries; ++i)
            if ((*sync)[i] == 0 || (i > 0 && (*sync)[i] <= (*sync)[i - 1])) return std::nullopt;
    }

    // The edit list: none, or one edit at normal speed starting at `media_start` in the track,
    // after an empty edit (a delay, `delay` in the movie's units) or not.
    std::optional<std::int64_t> media_start;
    std::int64_t delay = 0;
    if (const auto edts = child(*video, tag("edts"))) {
        const auto elst = child(*edts, tag("elst"));
        if (!elst || elst->size() < 8) return std::nullopt;
        const unsigned version = (*elst)[0];
        const std::uint32_t entries = be32(elst->data() + 4);
        const std::size_t entry_size = version == 1 ? 20 : 12;
        if (version > 1 || entries == 0 || entries > 2 || (elst->size() - 8) / entry_size < entries)
            return std::nullopt;
        for (std::uint32_t i = 0; i < entries; ++i) {
            const unsigned char* e = elst->data() + 8 + i * entry_size;
            const std::int64_t duration = version == 1 ? static_cast<std::int64_t>(be64(e)) : std::int64_t{be32(e)};
            const std::int64_t start = version == 1 ? static_cast<std::int64_t>(be64(e + 8))
                                                    : std::int64_t{static_cast<std::int32_t>(be32(e + 4))};
            const std::uint32_t rate = be32(e + (version == 1 ? 16 : 8));
            if (rate != 0x00010000) return std::nullopt;
            if (i + 1 < entries) {
                if (start != -1 || duration < 0 || duration > (std::int64_t{1} << 40)) return std::nullopt;
                delay = duration;
            } else {
                if (start < 0) return std::nullopt;
                media_start = start;
            }
        }
    }
    if (delay > 0 && movie_timescale == 0) return std::nullopt;

    // Every sample's presentation time in the track's units, in decode order.
    std::vector<std::int64_t> times;
    std::int64_t dts = 0;
    std::size_t offset_run = 0;
    std::uint32_t offset_left = offsets.empty() ? 0 : offsets[0].count;
    for (const Run& run : *durations) {
        if (run.count > (1u << 26) || times.size() + run.count > (1u << 26)) return std::nullopt;
        for (std::uint32_t k = 0; k < run.count; ++k) {
            std::int64_t offset = 0;
            if (!offsets.empty()) {
                while (offset_left == 0 && offset_run + 1 < offsets.size()) offset_left = offsets[++offset_run].count;
                if (offset_left == 0) return std::nullopt;  // fewer offsets than samples
                offset = offsets[offset_run].value;
                --offset_left;
                if (offset < 0) return std::nullopt;
            }
            times.push_back(dts + offset);
            dts += run.value;
        }
    }
    if (times.empty()) return std::nullopt;

    std::int64_t shift = 0;
    if (media_start) {
        // The edit must start at the first frame shown, leaving none out (the reader would move or
        // drop frames otherwise); a delay before it moves every frame later.
        const std::int64_t earliest = *std::min_element(times.begin(), times.end());
        if (earliest != *media_start) return std::nullopt;
        const auto scaled = static_cast<__int128>(delay) * timescale + movie_timescale / 2;
        shift = *media_start - static_cast<std::int64_t>(delay > 0 ? scaled / movie_timescale : 0);
    }

    // As ffprobe prints a time: the units times the unit as a double, to six decimals.
    const double unit = 1.0 / static_cast<double>(timescale);
    const auto seconds = [&](std::int64_t t) {
        char text[400];
        const auto written =
            std::to_chars(text, text + sizeof text, static_cast<double>(t - shift) * unit, std::chars_format::fixed, 6);
        double value = 0.0;
        std::from_chars(text, written.ptr, value);
        return value;
    };
    std::vector<double> keyframes;
    if (sync) {
        keyframes.reserve(sync->size());
        for (const std::uint32_t sample : *sync) {
            if (sample > times.size()) return std::nullopt;
            keyframes.push_back(seconds(times[sample - 1]));
        }
    } else {
        keyframes.reserve(times.size());
        for (const std::int64_t t : times) keyframes.push_back(seconds(t));
    }
    return keyframes;
}

}  // namespace

std::optional<MediaProbe> read_mp4_header(const fs::path& media) {
    const auto moov = read_movie_box(media);
    if (!moov) return std::nullopt;
    return read_movie(*moov);
}

std::optional<MediaProbe> read_ffmpeg_mp4_header(const fs::path& media) {
    const auto moov = read_movie_box(media);
    if (!moov || !written_by_ffmpeg(*moov)) return std::nullopt;
    return read_movie(*moov);
}

std::optional<std::vector<double>> read_mp4_keyframe_times(const fs::path& media) {
    const auto moov = read_movie_box(media);
    if (!moov) return std::nullopt;
    return read_keyframes(*moov);
}

}  // namespace kivo
