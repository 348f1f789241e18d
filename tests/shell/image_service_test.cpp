/*
 * Tests image decoding and the image service that gives pages pixel resources. Helpers build files
 * byte by byte: a PNG through libpng's simplified write API, a flat-colour JPEG through
 * gdk-pixbuf, ICO files put together by hand from 32-bit BMP icons, and PNG or JPEG files whose
 * headers are rewritten to claim sizes far larger than their data. decode_image is checked for
 * exact pixels, the largest icon of an ICO, opaque JPEG output, the size bound read from the
 * header, and errors on garbage or cut data. The service fixture grants the image commands and
 * resource close, and writes its files into a temp folder per process that is removed on tear
 * down.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/image_service.hpp"
#include "shell/resources.hpp"
#include "shell/services.hpp"
#include "shell_fixture.hpp"

namespace tavro::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FakeGrants;
using testing::RunningShell;

// w x h RGBA pixels where every byte differs from its neighbours.
Bytes pattern(std::uint32_t w, std::uint32_t h) {
  // Four bytes per pixel; widening w to size_t before multiplying keeps w * h * 4 from wrapping in
  // 32 bits.
  Bytes px(std::size_t{w} * h * 4);
  // Byte i is (i * 37 + 11) mod 256, e.g. 11, 48, 85 for i = 0, 1, 2, so a swapped channel, a
  // swapped row or a flipped order shows up as a mismatch.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return px;
}

Bytes encode_png(const Bytes& rgba, std::uint32_t w, std::uint32_t h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call with a null buffer only asks for the needed size; the second writes into a
  // buffer of that size and leaves size at the bytes actually written.
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// A JPEG of one flat colour, made with the system's encoder.
Bytes encode_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(w), int(h));
  // The colour is packed as 0xRRGGBBAA; the alpha byte is 0, but the pixbuf has no alpha channel.
  gdk_pixbuf_fill(pixbuf, (guint32(r) << 24) | (guint32(g) << 16) | (guint32(b) << 8));
  gchar* data = nullptr;
  gsize size = 0;
  EXPECT_TRUE(
      gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "jpeg", nullptr, "quality", "100", nullptr));
  Bytes out(data, data + size);
  g_free(data);
  g_object_unref(pixbuf);
  return out;
}

// Little-endian, which is how ICO and BMP fields are stored.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, std::uint16_t(v));
  put16(b, std::uint16_t(v >> 16));
}

struct Icon {
  Bytes rgba;
  std::uint32_t w;
  std::uint32_t h;
};

// An ICO of 32-bit BMP icons.
Bytes encode_ico(const std::vector<Icon>& icons) {
  Bytes b;
  // Icon directory header: reserved 0, type 1 for icons, then the number of entries.
  put16(b, 0);
  put16(b, 1);
  put16(b, std::uint16_t(icons.size()));
  std::vector<Bytes> images;
  for (const Icon& icon : icons) {
    const std::uint32_t w = icon.w, h = icon.h;
    Bytes image;
    // A 40-byte BITMAPINFOHEADER: its size, the width, the doubled height, one plane and 32 bits,
    // then six zero fields.
    put32(image, 40);
    put32(image, w);
    put32(image, h * 2);  // colour rows and mask rows
    put16(image, 1);
    put16(image, 32);
    for (int i = 0; i < 6; ++i) put32(image, 0);
    // y runs from h - 1 down to 0 without wrapping, because it is tested before it is decremented.
    for (std::uint32_t y = h; y-- > 0;) {  // bottom row first, BGRA
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* p = &icon.rgba[(std::size_t{y} * w + x) * 4];
        image.insert(image.end(), {p[2], p[1], p[0], p[3]});
      }
    }
    // The AND mask has one bit per pixel, with each row padded to 4 bytes; for w = 3 that is (3 +
    // 31) / 32 * 4 = 4 bytes a row. All bits are zero, so the mask hides no pixel.
    image.insert(image.end(), std::size_t{(w + 31) / 32 * 4} * h, 0);
    images.push_back(std::move(image));
  }
  // Images follow the 6-byte header and one 16-byte entry per icon, so with three icons the first
  // image starts at 54.
  std::uint32_t offset = 6 + 16 * std::uint32_t(icons.size());
  for (std::size_t i = 0; i < icons.size(); ++i) {
    // Width and height take one byte each, so 256 would wrap to 0; the tests only use sizes under
    // 256.
    b.push_back(std::uint8_t(icons[i].w));
    b.push_back(std::uint8_t(icons[i].h));
    b.push_back(0);
    b.push_back(0);
    put16(b, 1);
    put16(b, 32);
    put32(b, std::uint32_t(images[i].size()));
    put32(b, offset);
    offset += std::uint32_t(images[i].size());
  }
  for (const Bytes& image : images) b.insert(b.end(), image.begin(), image.end());
  return b;
}

Bytes encode_ico(const Bytes& rgba, std::uint32_t w, std::uint32_t h) {
  return encode_ico(std::vector<Icon>{{rgba, w, h}});
}

// Bitwise CRC-32 as used for PNG chunks, computed one bit at a time without a table. png_claiming
// needs it to keep IHDR valid, so that the file is refused for its size and not as corrupt.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A small valid PNG whose header claims w x h pixels.
Bytes png_claiming(std::uint32_t w, std::uint32_t h) {
  Bytes png = encode_png(pattern(1, 1), 1, 1);
  auto be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = std::uint8_t(v >> (24 - 8 * i));
  };
  be32(16, w);  // IHDR data starts after signature (8), length (4) and type (4)
  be32(20, h);
  // The CRC covers the chunk type and the 13 data bytes, 17 bytes from offset 12, and it sits
  // right after them at 8 + 4 + 4 + 13 = 29.
  be32(29, crc32(&png[12], 17));
  return png;
}

// A JPEG whose frame header claims w x h pixels.
Bytes jpeg_claiming(std::uint16_t w, std::uint16_t h) {
  Bytes jpeg = encode_jpeg(8, 8, 10, 20, 30);
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    // 0xC0 and 0xC2 mark baseline and progressive frame headers. The marker is followed by a
    // 2-byte length and a precision byte, so the big-endian height is at i + 5 and the width at i
    // + 7; the check i + 9 < size keeps these writes inside the file.
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
      jpeg[i + 5] = std::uint8_t(h >> 8);
      jpeg[i + 6] = std::uint8_t(h);
      jpeg[i + 7] = std::uint8_t(w >> 8);
      jpeg[i + 8] = std::uint8_t(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

TEST(DecodeImage, PngAndIcoKeepEveryPixel) {
  const Bytes px = pattern(3, 2);
  for (const Bytes& file : {encode_png(px, 3, 2), encode_ico(px, 3, 2)}) {
    auto image = decode_image(file);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(image->rgba, px);
  }
}

TEST(DecodeImage, IcoGivesItsLargestIcon) {
  const Bytes large = pattern(4, 4);
  auto image = decode_image(
      encode_ico({{Bytes(2 * 2 * 4, 1), 2, 2}, {large, 4, 4}, {Bytes(3 * 3 * 4, 2), 3, 3}}));
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 4u);
  EXPECT_EQ(image->rgba, large);
}

TEST(DecodeImage, JpegIsOpaqueRgba) {
  auto image = decode_image(encode_jpeg(5, 4, 200, 100, 50));
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image->width, 5u);
  ASSERT_EQ(image->height, 4u);
  ASSERT_EQ(image->rgba.size(), 5u * 4 * 4);
  // JPEG is lossy, so colours may drift by up to 3, but alpha must be exactly opaque.
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    EXPECT_NEAR(image->rgba[i], 200, 3);
    EXPECT_NEAR(image->rgba[i + 1], 100, 3);
    EXPECT_NEAR(image->rgba[i + 2], 50, 3);
    EXPECT_EQ(image->rgba[i + 3], 255);
  }
}

TEST(DecodeImage, SizesBeyondTheBoundAreRefusedFromTheHeader) {
  struct Case {
    Bytes file;
    const char* error;
  };
  // The bound is 16384 pixels a side and 16777216 in all; 4097x4096 keeps both sides under 16384
  // but totals 16781312 pixels, so only the total is over.
  const Case cases[] = {
      // 40 GB of pixels declared in a 70-byte file.
      {png_claiming(100000, 100000),
       "the image is too large: 100000x100000 (at most 16384 pixels a side and 16777216 "
       "pixels)"},
      {png_claiming(16385, 1),
       "the image is too large: 16385x1 (at most 16384 pixels a side and 16777216 pixels)"},
      {png_claiming(4097, 4096),
       "the image is too large: 4097x4096 (at most 16384 pixels a side and 16777216 pixels)"},
      {jpeg_claiming(65000, 65000),
       "the image is too large: 65000x65000 (at most 16384 pixels a side and 16777216 pixels)"},
  };
  for (const Case& c : cases) {
    auto image = decode_image(c.file);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), c.error);
  }
}

TEST(DecodeImage, GarbageAndTruncatedDataAreErrors) {
  const Bytes png = encode_png(pattern(16, 16), 16, 16);
  const Bytes jpeg = encode_jpeg(16, 16, 1, 2, 3);
  const Bytes ico = encode_ico(pattern(4, 4), 4, 4);
  const std::string unsupported = "unsupported image format: PNG, JPEG and ICO images are read";
  struct Case {
    Bytes file;
    std::string error_start;
  };
  // Only the start of the error is compared, since the decoder's own reason follows the colon.
  // Empty input and unknown signatures are unsupported, while files with a known signature that
  // are cut anywhere fail in decoding.
  const Case cases[] = {
      {{}, unsupported},
      {{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, unsupported},
      {Bytes(100, 0x41), unsupported},
      {Bytes(png.begin(), png.begin() + png.size() / 2), "cannot decode the image: "},
      {Bytes(png.begin(), png.begin() + 8), "cannot decode the image: "},
      {Bytes(jpeg.begin(), jpeg.begin() + 20), "cannot decode the image: "},
      {Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2), "cannot decode the image: "},
      {Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() * 9 / 10), "cannot decode the image: "},
      // Every pixel is there, but the end is not.
      {Bytes(png.begin(), png.end() - 12), "cannot decode the image: "},
      {Bytes(ico.begin(), ico.begin() + 30), "cannot decode the image: "},
      {[&] {
         // A real PNG signature followed by bytes that form no valid chunk.
         Bytes b(png.begin(), png.begin() + 8);
         b.insert(b.end(), 64, 0x5a);
         return b;
       }(),
       "cannot decode the image: "},
  };
  for (const Case& c : cases) {
    auto image = decode_image(c.file);
    ASSERT_FALSE(image.ok()) << c.file.size();
    EXPECT_TRUE(image.error().starts_with(c.error_start)) << image.error();
  }
}

class ImageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these image commands and resource close are granted.
    for (const char* c : {"new", "from_bytes", "from_path", "rgba", "size"}) {
      grants.granted.insert(std::string("plugin:image|") + c);
    }
    grants.granted.insert("plugin:resources|close");
    ShellConfig config;
    config.access = grants.access();
    shell.start(std::move(config));
    // The folder name carries the process id so that concurrent test runs do not share files.
    dir = std::filesystem::temp_directory_path() / ("image-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // The shell is stopped before the folder is removed.
    shell.stop();
    std::filesystem::remove_all(dir);
  }
  headless::PageReply call(const char* command, const Json& args) {
    return shell.driver->invoke(std::string("plugin:image|") + command, args);
  }
  std::uint64_t made(const char* command, const Json& args) {
    auto reply = call(command, args);
    EXPECT_TRUE(reply.ok()) << command << ": " << reply.text;
    // Gives 0 when the call fails or answers something other than an unsigned number; the
    // expectation above has already reported it.
    return reply.ok() && reply.value().is_number_unsigned() ? reply.value().get<std::uint64_t>()
                                                            : 0;
  }
  std::string write_file(const char* name, const Bytes& bytes) {
    auto path = dir / name;
    // The temporary stream flushes and closes at the end of this statement, before the path is
    // used.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
  }

  FakeGrants grants;
  RunningShell shell;
  std::filesystem::path dir;
};

TEST_F(ImageServiceTest, EveryWayInGivesThePixelsBack) {
  const Bytes px = pattern(3, 2);
  // Raw RGBA, PNG bytes, ICO bytes, a PNG file and an ICO file must all give back the same 3x2
  // pixels.
  const std::uint64_t rids[] = {
      made("new", {{"rgba", px}, {"width", 3}, {"height", 2}}),
      made("from_bytes", {{"bytes", encode_png(px, 3, 2)}}),
      made("from_bytes", {{"bytes", encode_ico(px, 3, 2)}}),
      made("from_path", {{"path", write_file("a.png", encode_png(px, 3, 2))}}),
      made("from_path", {{"path", write_file("a.ico", encode_ico(px, 3, 2))}}),
  };
  for (std::uint64_t rid : rids) {
    EXPECT_EQ(call("size", {{"rid", rid}}).value(), Json({{"width", 3}, {"height", 2}}));
    EXPECT_EQ(call("rgba", {{"rid", rid}}).value(), Json(px)) << rid;
  }
  // The JPEG is checked only for its size, because lossy decoding changes the pixels.
  auto jpeg = made("from_path", {{"path", write_file("a.jpg", encode_jpeg(7, 9, 0, 0, 0))}});
  EXPECT_EQ(call("size", {{"rid", jpeg}}).value(), Json({{"width", 7}, {"height", 9}}));
}

TEST_F(ImageServiceTest, ImagesArePageResources) {
  const std::uint64_t rid = made("new", {{"rgba", Bytes(4, 9)}, {"width", 1}, {"height", 1}});
  // Closing drops the resource, so its id no longer finds an image.
  EXPECT_TRUE(shell.driver->invoke("plugin:resources|close", {{"rid", rid}}).ok());
  EXPECT_EQ(call("size", {{"rid", rid}}).value(),
            "no image has the resource id " + std::to_string(rid));

  const std::uint64_t kept = made("new", {{"rgba", Bytes(4, 9)}, {"width", 1}, {"height", 1}});
  EXPECT_TRUE(call("rgba", {{"rid", kept}}).ok());
  // Reloading the main page also drops the resources it made.
  shell.driver->reload("main");
  EXPECT_EQ(call("rgba", {{"rid", kept}}).value(),
            "no image has the resource id " + std::to_string(kept));
  EXPECT_EQ(call("size", {{"rid", 999999}}).value(), "no image has the resource id 999999");
}

TEST_F(ImageServiceTest, BadInputIsAClearError) {
  const std::string bound = "(at most 16384 pixels a side and 16777216 pixels)";
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // new needs exactly width * height * 4 bytes, so 2x2 takes 16 and both 15 and 17 fail. The empty
  // and too-large cases pass no bytes at all, yet they report the size, so the size is checked
  // before the byte count.
  const Case cases[] = {
      {"new",
       {{"rgba", Bytes(15, 0)}, {"width", 2}, {"height", 2}},
       "invalid args `rgba` for command `new`: 15 bytes for 2x2 pixels, expected 16"},
      {"new",
       {{"rgba", Bytes(17, 0)}, {"width", 2}, {"height", 2}},
       "invalid args `rgba` for command `new`: 17 bytes for 2x2 pixels, expected 16"},
      {"new", {{"rgba", Bytes{}}, {"width", 0}, {"height", 2}}, "the image is empty: 0x2"},
      {"new",
       {{"rgba", Bytes{}}, {"width", 1u << 20}, {"height", 1u << 20}},
       "the image is too large: 1048576x1048576 " + bound},
      {"new",
       {{"rgba", Json::array({1, 2, 3, 256})}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `new`: invalid type: sequence, expected a sequence of "
       "byte values"},
      {"new",
       {{"rgba", Bytes(4, 0)}, {"width", 1}},
       "invalid args `height` for command `new`: missing required key height"},
      {"from_bytes",
       {{"bytes", "iVBORw0KGgo="}},
       "invalid args `bytes` for command `from_bytes`: invalid type: string \"iVBORw0KGgo=\", "
       "expected a sequence of byte values"},
      {"from_bytes",
       {{"bytes", png_claiming(100000, 100000)}},
       "the image is too large: 100000x100000 " + bound},
      {"from_bytes",
       {{"bytes", Bytes{1, 2, 3}}},
       "unsupported image format: PNG, JPEG and ICO images are read"},
      {"from_path", {{"path", "a.png"}}, "path must be absolute: a.png"},
      {"from_path",
       {{"path", (dir / "missing.png").string()}},
       "cannot read the image file " + (dir / "missing.png").string() +
           ": No such file or directory"},
      {"from_path", {{"path", dir.string()}}, "not a file: " + dir.string()},
      {"rgba",
       {{"rid", "1"}},
       "invalid args `rid` for command `rgba`: invalid type: string \"1\", expected u64"},
  };
  for (const Case& c : cases) {
    auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok()) << c.command;
    EXPECT_EQ(reply.value(), c.error) << c.command;
  }
}

TEST_F(ImageServiceTest, FileSizeIsBoundedBeforeReading) {
  const std::string path = (dir / "big.png").string();
  {
    std::ofstream out(path, std::ios::binary);
    // Seeking to the limit and writing one byte makes a file one byte over kMaxImageFileBytes
    // without writing that much data.
    out.seekp(std::streamoff(kMaxImageFileBytes));
    out.put('\0');
  }
  // The expected text ties kMaxImageFileBytes to 33554432; since the file holds no image, this
  // error shows the size was refused before any decoding.
  EXPECT_EQ(call("from_path", {{"path", path}}).value(),
            "the image file is larger than 33554432 bytes: " + path);
}

}  // namespace
}  // namespace tavro::shell
