// The ID3v2 tag of an MP3, rewritten frame by frame.
//
// TagLib parses every frame and renders it anew on save, which drops optional
// terminators and changes the bytes of frames other writers made. Here only the
// six text frames are rendered (by TagLib, at the tag's version); every other
// frame is copied as it was, in its place. When the frames fit the tag's padding
// the tag keeps its size and nothing after it moves.
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tags/fd_stream.hpp"
#include "tags/primary.hpp"
#include "tags/tags.hpp"

namespace quelp::tags {
namespace {

constexpr std::size_t kHeader = 10;
constexpr std::size_t kPadding = 4096;
constexpr std::size_t kMaxTag = (1u << 28) - 1;  // what a syncsafe size can say

// The frames the six fields own; TDAT and TIME are the day and time of a 2.3
// recording date, which a new date replaces.
constexpr std::array<std::string_view, 9> kOwned = {"TPE1", "TIT2", "TALB", "TDRC", "TYER",
                                                    "TDAT", "TIME", "TCON", "TRCK"};

bool owned(std::string_view id) {
  for (auto x : kOwned)
    if (id == x) return true;
  return false;
}

std::uint32_t syncsafe(const char* p) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i]) & 0x7f); };
  return (b(0) << 21) | (b(1) << 14) | (b(2) << 7) | b(3);
}

std::uint32_t plain(const char* p) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

void put_syncsafe(std::string& out, std::size_t v) {
  for (int shift : {21, 14, 7, 0}) out += static_cast<char>((v >> shift) & 0x7f);
}

struct Frame {
  std::string id;
  std::string bytes;  // header and body
};

// Frames of a tag body up to its padding. Nothing when the body is not plainly
// frames and then zeros (a frame size that is not syncsafe in 2.4, as some
// writers make them, or garbage): TagLib's save, which guesses, serves those.
std::optional<std::vector<Frame>> frames_of(std::string_view body, int major) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at + kHeader <= body.size() && body[at] != '\0') {
    std::string_view id = body.substr(at, 4);
    for (char c : id)
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    const char* size_bytes = body.data() + at + 4;
    if (major == 4)
      for (int i = 0; i < 4; ++i)
        if (static_cast<unsigned char>(size_bytes[i]) & 0x80) return std::nullopt;
    std::size_t size = major == 4 ? syncsafe(size_bytes) : plain(size_bytes);
    if (at + kHeader + size > body.size()) return std::nullopt;
    out.push_back({std::string(id), std::string(body.substr(at, kHeader + size))});
    at += kHeader + size;
  }
  for (; at < body.size(); ++at)
    if (body[at] != '\0') return std::nullopt;
  return out;
}

// The six fields as frames of the given version, rendered by TagLib.
Result<std::vector<Frame>> new_frames(const Tags& tags, int major) {
  TagLib::ID3v2::Tag tag;
  if (auto s = set_all(&tag, tags); !s) return fail(s.error());
  if (tag.isEmpty()) return std::vector<Frame>{};
  auto rendered = tag.render(major == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4);
  std::string_view all(rendered.data(), rendered.size());
  if (all.size() < kHeader) return std::vector<Frame>{};
  auto frames = frames_of(all.substr(kHeader, syncsafe(all.data() + 6)), major);
  if (!frames) return fail("nie mogę przygotować znaczników");
  return std::move(*frames);
}

}  // namespace

std::optional<Status> splice_id3v2(TagLib::File* file, FdStream& stream, const Tags& tags) {
  auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file);
  if (!mpeg) return std::nullopt;

  stream.seek(0);
  auto head = stream.readBlock(kHeader);
  bool at_start = head.size() == kHeader && head.startsWith("ID3");
  int major = 4;
  std::uint8_t flags = 0;
  std::size_t end = 0;  // bytes of the old tag, header included
  std::vector<Frame> old;
  if (at_start) {
    major = static_cast<unsigned char>(head[3]);
    flags = static_cast<std::uint8_t>(head[5]);
    // Unsynchronised tags, extended headers, footers and 2.2 tags are rare: TagLib's save serves them.
    if ((major != 3 && major != 4) || (flags & 0xD0)) return std::nullopt;
    std::size_t size = syncsafe(head.data() + 6);
    end = kHeader + size;
    // A header claiming more than the file holds would take the audio with it.
    if (end > static_cast<std::size_t>(stream.length())) return fail("uszkodzony znacznik ID3v2");
    auto body = stream.readBlock(static_cast<unsigned long>(size));
    if (body.size() != size) return fail("uszkodzony znacznik ID3v2");
    auto frames = frames_of(std::string_view(body.data(), body.size()), major);
    if (!frames) return std::nullopt;
    old = std::move(*frames);
  } else if (mpeg->hasID3v2Tag()) {
    return std::nullopt;  // a tag somewhere else than the start
  }

  auto fresh = new_frames(tags, major);
  if (!fresh) return fail(fresh.error());

  // Old frames in their order; each new frame takes the place of the first old
  // frame with its id, the rest go last.
  std::string body;
  std::vector<bool> placed(fresh->size(), false);
  for (const auto& f : old) {
    if (!owned(f.id)) {
      body += f.bytes;
      continue;
    }
    for (std::size_t i = 0; i < fresh->size(); ++i)
      if (!placed[i] && (*fresh)[i].id == f.id) {
        body += (*fresh)[i].bytes;
        placed[i] = true;
      }
  }
  for (std::size_t i = 0; i < fresh->size(); ++i)
    if (!placed[i]) body += (*fresh)[i].bytes;

  // Without any frame the tag would go, and an ID3v1 or APE tag of the file
  // would speak again with the values just cleared: an empty tag stays instead.
  const bool keep_empty = body.empty() && (mpeg->hasID3v1Tag() || mpeg->hasAPETag());
  std::string tag;
  if (!body.empty() || keep_empty) {
    std::size_t room = end > kHeader ? end - kHeader : 0;
    std::size_t size = body.size() <= room && room > 0 ? room : body.size() + kPadding;
    if (size > kMaxTag) return fail("znacznik ID3v2 byłby za duży");
    tag = "ID3";
    tag += static_cast<char>(major);
    tag += '\0';
    tag += static_cast<char>(flags);
    put_syncsafe(tag, size);
    tag += body;
    tag.resize(kHeader + size, '\0');
  }
  stream.insert(TagLib::ByteVector(tag.data(), static_cast<unsigned>(tag.size())), 0, static_cast<unsigned long>(end));
  return Status{};
}

}  // namespace quelp::tags
