/*
 * Runs a table of byte strings through http::DetectContentType and compares each answer with the
 * full content type expected. Each row becomes its own named test, so one failing input does not
 * hide the others. Besides rows that match a signature, near misses check that input falls back to
 * plain text, or to the binary type when it holds control bytes that text may not contain. Two
 * helpers build the inputs whose signature sits at an offset or depends on a length field.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct SniffCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // A std::string because many signatures contain NUL bytes. A row needs the s suffix to keep
  // them: without it the Icon literal would stop at its first byte and arrive empty.
  std::string data;
  std::string type;
};

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

// Compares the whole string, so a charset parameter that is missing or spelled differently fails
// too.
TEST_P(SniffTest, Detects) { EXPECT_EQ(http::DetectContentType(GetParam().data), GetParam().type); }

const std::string kHtml = "text/html; charset=utf-8";
// Also the answer for empty input and for bytes of 0x80 and above that match no signature, even
// where they are not valid UTF-8.
const std::string kText = "text/plain; charset=utf-8";
const std::string kBinary = "application/octet-stream";

// 34 arbitrary bytes, then "LP".
std::string EmbeddedOpenType(std::string prefix) {
  prefix.resize(34, 'x');
  return prefix + "LP";
}

// An "ftyp" box of `size` bytes whose brands are `brands`.
std::string Mp4Box(std::uint32_t size, std::string brands) {
  // Big-endian, so 16 becomes 00 00 00 10. The size is written as given, not computed from the
  // brands, which lets a row declare 24 bytes while supplying only 16.
  std::string box = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                     static_cast<char>(size >> 8), static_cast<char>(size)};
  // Brands start at offset 8, a version field fills offsets 12 to 15, and compatible brands follow
  // from 16. An honest size is therefore 8 plus the length of `brands`.
  box += "ftyp" + brands;
  return box;
}

// Some literals are split because a hex escape takes in every hex digit after it: "\x10AIFF" would
// read the A as part of the number. The 512-byte limit is pinned from both sides: after 511
// letters the control byte is at index 511, the last one examined, and after 512 it is out of
// reach.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffTest,
    ::testing::Values(
        SniffCase{"Empty", "", kText}, SniffCase{"PlainText", "https://example.com/a b", kText},
        SniffCase{"TextWithLineEndsAndEsc", "a\tb\r\n\x0c\x1b", kText},
        SniffCase{"BinaryByte", "abc\x01", kBinary},
        SniffCase{"VerticalTabIsBinary", "a\x0b", kBinary},
        SniffCase{"NulIsBinary", "a"s + '\0', kBinary},
        SniffCase{"HighBytesAreText", "\xc3\xa9t\xc3\xa9\xff", kText},
        // HTML: a tag of the list after optional white space, then a blank or ">".
        SniffCase{"Doctype", "<!DOCTYPE html>", kHtml},
        SniffCase{"HtmlTagAnyCase", "<hTmL>", kHtml},
        SniffCase{"LeadingWhiteSpace", " \t\r\n\x0c<html lang=en>", kHtml},
        SniffCase{"Comment", "<!-- x -->", kHtml},
        SniffCase{"ParagraphWithBlank", "<p class=x>", kHtml},
        SniffCase{"AnchorTag", "<a href=x>", kHtml}, SniffCase{"BoldTag", "<b>", kHtml},
        SniffCase{"TagWithoutTerminator", "<html", kText},
        SniffCase{"TagFollowedByOther", "<htmlx>", kText},
        SniffCase{"UnlistedTag", "<span>", kText}, SniffCase{"TextBeforeTag", "x<html>", kText},
        SniffCase{"Xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"XmlIsCaseSensitive", "<?XML", kText},
        SniffCase{"Pdf", "%PDF-1.7", "application/pdf"},
        SniffCase{"PdfNeedsStart", " %PDF-1.7", kText},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        // Byte order marks need four bytes.
        SniffCase{"Utf16Be", "\xfe\xff\x00\x41"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16Le", "\xff\xfe\x41\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8Bom", "\xef\xbb\xbfhi", kText},
        // Images.
        SniffCase{"Icon", "\x00\x00\x01\x00rest"s, "image/x-icon"},
        SniffCase{"Cursor", "\x00\x00\x02\x00rest"s, "image/x-icon"},
        SniffCase{"Bmp", "BMxxxx", "image/bmp"}, SniffCase{"Gif87a", "GIF87a...", "image/gif"},
        SniffCase{"Gif89a", "GIF89ahttp://x/", "image/gif"},
        SniffCase{"Gif88aIsNot", "GIF88a", kText},
        SniffCase{"Webp", "RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
        SniffCase{"Png", "\x89PNG\r\n\x1a\n....", "image/png"},
        SniffCase{"Jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
        // Audio and video.
        SniffCase{"Aiff",
                  "FORM\x00\x00\x00\x10"
                  "AIFF"s,
                  "audio/aiff"},
        SniffCase{"Mp3", "ID3\x03", "audio/mpeg"},
        SniffCase{"Ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"Avi",
                  "RIFF\x10\x00\x00\x00"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"Wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"Mp4MajorBrand", Mp4Box(16, "mp42\0\0\0\0"s), "video/mp4"},
        SniffCase{"Mp4CompatibleBrand", Mp4Box(20, "isom\0\0\0\0mp41"s), "video/mp4"},
        SniffCase{"Mp4VersionFieldIgnored", Mp4Box(16, "isommp4x"), kBinary},
        SniffCase{"Mp4BoxLongerThanData", Mp4Box(24, "mp42\0\0\0\0"s), kBinary},
        SniffCase{"WebM", "\x1a\x45\xdf\xa3\x01", "video/webm"},
        // Fonts.
        SniffCase{"EmbeddedOpenType", EmbeddedOpenType("http://example.com/"),
                  "application/vnd.ms-fontobject"},
        SniffCase{"EmbeddedOpenTypeLonger", EmbeddedOpenType("https://a.b/") + "/more",
                  "application/vnd.ms-fontobject"},
        SniffCase{"LpOneByteEarly", std::string(33, 'x') + "LP", kText},
        SniffCase{"Ttf", "\x00\x01\x00\x00...."s, "font/ttf"},
        SniffCase{"Otf", "OTTO....", "font/otf"},
        SniffCase{"Collection", "ttcf....", "font/collection"},
        SniffCase{"Woff", "wOFF....", "font/woff"}, SniffCase{"Woff2", "wOF2....", "font/woff2"},
        // Archives.
        SniffCase{"Gzip", "\x1f\x8b\x08\x00", "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04", "application/zip"},
        SniffCase{"Rar4", "Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
        SniffCase{"Rar5", "Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
        SniffCase{"SevenZipNotListed", "7z\xbc\xaf\x27\x1c", kBinary},
        SniffCase{"Wasm",
                  "\x00"
                  "asm\x01\x00\x00\x00"s,
                  "application/wasm"},
        // Order: an HTML tag wins over a later signature; only the first 512 bytes count.
        SniffCase{"HtmlBeforeFontObject", EmbeddedOpenType("<html>"), kHtml},
        SniffCase{"BinaryAfter512Ignored", std::string(512, 'a') + "\x01", kText},
        SniffCase{"BinaryAt512Counts", std::string(511, 'a') + "\x01", kBinary}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
