/*
 * Keeps images as per-page resources for the "image" service. `new` takes raw RGBA. `from_bytes`
 * and `from_path` hand a decode to decode_later, which runs it on a spawned task and adds the
 * result under the calling page; `rgba` and `size` read a stored image back. decode_image checks
 * the byte count, recognises the format from its leading bytes and rejects a PNG cut short. It
 * then feeds the bytes to a gdk-pixbuf loader under decode_mutex, whose size-prepared callback can
 * refuse the image, and copies the pixbuf into tightly packed RGBA.
 */
#include "shell/image_service.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/service_args.hpp"

namespace tavro::shell {

using support::make_error;
using support::Result;

namespace {

// Picks the loader type from the leading bytes alone. The returned name goes to
// gdk_pixbuf_loader_new_with_type, and nullptr means no supported format.
const char* sniff_format(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() >= sizeof kPng && std::memcmp(b.data(), kPng, sizeof kPng) == 0) return "png";
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return "jpeg";
  if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0) return "ico";
  return nullptr;
}

// The PNG loader takes a file that ends early as complete, the missing rows left blank:
// the chunks must run whole up to the end chunk.
bool png_complete(std::span<const std::uint8_t> b) {
  // Chunks start after the 8-byte signature. Each has a 4-byte big-endian length, a 4-byte type,
  // the data and a 4-byte CRC, 12 + length bytes in all. Only PNG input reaches here, and
  // sniff_format has already required 8 bytes for it, so the subtraction cannot wrap.
  std::size_t at = 8;
  while (b.size() - at >= 12) {
    const std::uint64_t length = (std::uint64_t(b[at]) << 24) | (std::uint64_t(b[at + 1]) << 16) |
                                 (std::uint64_t(b[at + 2]) << 8) | b[at + 3];
    // The length is checked against what remains before at moves, so at never passes the end. For
    // example, an IEND chunk of length 0 right after the signature needs exactly 20 bytes.
    if (length > b.size() - at - 12) return false;
    if (std::memcmp(&b[at + 4], "IEND", 4) == 0) return true;
    at += 12 + std::size_t(length);
  }
  return false;
}

bool within_bounds(std::uint64_t width, std::uint64_t height) {
  // The side limits are tested before the product, so the product is at most 16384 × 16384 and
  // cannot overflow. 16384x1024 is exactly kMaxImagePixels and passes; 16384x1025 fails.
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

std::string too_large(std::uint64_t width, std::uint64_t height) {
  return "the image is too large: " + std::to_string(width) + "x" + std::to_string(height) +
         " (at most " + std::to_string(kMaxImageSide) + " pixels a side and " +
         std::to_string(kMaxImagePixels) + " pixels)";
}

struct SizeCheck {
  int width = 0;
  int height = 0;
  bool refused = false;
};

// Called once the header is read, before the loader allocates the pixels: a size
// of 0 makes it stop there.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  check->width = width;
  check->height = height;
  if (width <= 0 || height <= 0 || !within_bounds(std::uint64_t(width), std::uint64_t(height))) {
    check->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

// Frees the GError it is given and returns its message, or fallback when there is no error or no
// message.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// The loaders' module table is set up on first use; keep decodes one at a time.
std::mutex decode_mutex;

Result<std::vector<std::uint8_t>> read_image_file(const std::string& path) {
  const auto cannot = [&](int err) {
    return make_error("cannot read the image file " + path + ": " + std::strerror(err));
  };
  // O_NONBLOCK keeps the open from waiting on something like a FIFO before the S_ISREG check
  // refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return cannot(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return cannot(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("not a file: " + path);
  }
  if (std::uint64_t(st.st_size) > kMaxImageFileBytes) {
    ::close(fd);
    return make_error("the image file is larger than " + std::to_string(kMaxImageFileBytes) +
                      " bytes: " + path);
  }
  std::vector<std::uint8_t> bytes(std::size_t(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return cannot(err);
    }
    if (n == 0) break;  // the file shrank while read
    done += std::size_t(n);
  }
  ::close(fd);
  // done may fall short of st_size when the file shrank, and only the bytes actually read are
  // kept.
  bytes.resize(done);
  return bytes;
}

std::string no_image(std::uint64_t rid) {
  return "no image has the resource id " + std::to_string(rid);
}

// The bytes as a JSON array, written directly: a JSON value per byte would take
// many times the image's size.
std::string byte_array_text(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // At most three digits and a comma per byte, plus the two brackets.
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    unsigned v = bytes[i];
    int n = 0;
    // Writes no leading zeros: 205 takes all three branches and writes 2, 0, 5, while 7 takes only
    // the last.
    if (v >= 100) digits[n++] = char('0' + v / 100);
    if (v >= 10) digits[n++] = char('0' + v / 10 % 10);
    digits[n++] = char('0' + v % 10);
    out.append(digits, std::size_t(n));
  }
  out += ']';
  return out;
}

class ImageService final : public Service {
 public:
  std::string_view name() const override { return "image"; }

  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    // Args are wrapped once for every command. A command not matched below falls through to return
    // false.
    ServiceArgs args(request, command);
    if (command == "new") return make_new(app, args, request);
    if (command == "from_bytes") {
      auto value = args.optional("bytes");
      if (!value) return reject(request, value.error());
      if (!*value) return reject(request, args.invalid("bytes", "missing required key bytes"));
      // The element count is checked before any conversion, so an oversized array is refused
      // without building the vector. decode_image checks the byte count again.
      if ((*value)->is_array() && (*value)->size() > kMaxImageFileBytes) {
        return reject(
            request,
            args.invalid("bytes", "more than " + std::to_string(kMaxImageFileBytes) + " bytes"));
      }
      std::vector<std::uint8_t> bytes;
      if (!read_byte_array(**value, bytes)) {
        return reject(request, args.wrong_type("bytes", **value, "a sequence of byte values"));
      }
      decode_later(app, request, [bytes = std::move(bytes)] { return decode_image(bytes); });
      return true;
    }
    if (command == "from_path") {
      auto path = args.string("path");
      if (!path) return reject(request, path.error());
      if (path->empty() || path->front() != '/') {
        return reject(request, "path must be absolute: " + *path);
      }
      // open sees the path only up to its first NUL, so a path with one inside would name a
      // different file.
      if (path->find('\0') != std::string::npos) {
        return reject(request, "path contains a NUL character");
      }
      decode_later(app, request, [path = *path]() -> Result<Image> {
        auto bytes = read_image_file(path);
        if (!bytes) return make_error(bytes.error());
        return decode_image(*bytes);
      });
      return true;
    }
    if (command == "rgba" || command == "size") {
      auto rid = args.u64("rid");
      if (!rid) return reject(request, rid.error());
      auto image = app.resources().get<ImageResource>(request.page, *rid);
      if (!image) return reject(request, no_image(*rid));
      if (command == "size") {
        request.responder.resolve({{"width", image->image.width}, {"height", image->image.height}});
      } else {
        // Large answers are written off the main thread.
        app.spawn([image, responder = std::move(request.responder)]() mutable {
          responder.resolve_json_text(byte_array_text(image->image.rgba));
        });
      }
      return true;
    }
    return false;
  }

 private:
  static bool reject(InvokeRequest& request, const std::string& why) {
    request.responder.reject(why);
    return true;
  }
  static bool reject(InvokeRequest& request, const support::Error& why) {
    return reject(request, why.message);
  }

  static bool make_new(App& app, const ServiceArgs& args, InvokeRequest& request) {
    auto width = args.u64("width");
    if (!width) return reject(request, width.error());
    auto height = args.u64("height");
    if (!height) return reject(request, height.error());
    // Zero gets its own message here, though within_bounds would refuse it too.
    if (*width == 0 || *height == 0) {
      return reject(
          request, "the image is empty: " + std::to_string(*width) + "x" + std::to_string(*height));
    }
    if (!within_bounds(*width, *height)) return reject(request, too_large(*width, *height));
    auto value = args.optional("rgba");
    if (!value) return reject(request, value.error());
    if (!*value) return reject(request, args.invalid("rgba", "missing required key rgba"));
    // This cannot overflow because within_bounds has capped width * height; 2x3, for example,
    // expects 24 bytes.
    const std::uint64_t expected = *width * *height * 4;
    if ((*value)->is_array() && (*value)->size() != expected) {
      return reject(
          request, args.invalid("rgba", std::to_string((*value)->size()) + " bytes for " +
                                            std::to_string(*width) + "x" + std::to_string(*height) +
                                            " pixels, expected " + std::to_string(expected)));
    }
    Image image;
    if (!read_byte_array(**value, image.rgba)) {
      return reject(request, args.wrong_type("rgba", **value, "a sequence of byte values"));
    }
    image.width = std::uint32_t(*width);
    image.height = std::uint32_t(*height);
    request.responder.resolve(
        app.resources().add(request.page, std::make_shared<ImageResource>(std::move(image))));
    return true;
  }

  template <class Decode>
  static void decode_later(App& app, InvokeRequest& request, Decode decode) {
    // The page is captured when the call arrives, so the decoded image is added under the page
    // that asked for it.
    app.spawn([app, page = request.page, responder = std::move(request.responder),
               decode = std::move(decode)]() mutable {
      Result<Image> image = decode();
      if (!image) return responder.reject(image.error());
      responder.resolve(
          app.resources().add(page, std::make_shared<ImageResource>(std::move(*image))));
    });
  }
};

}  // namespace

Result<Image> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxImageFileBytes) {
    return make_error("the image is larger than " + std::to_string(kMaxImageFileBytes) + " bytes");
  }
  const char* format = sniff_format(bytes);
  if (!format) return make_error("unsupported image format: PNG, JPEG and ICO images are read");

  // Completeness is worked out before the lock, so scanning a PNG's chunks does not hold up other
  // decodes. Formats other than PNG count as whole.
  const bool whole = std::strcmp(format, "png") != 0 || png_complete(bytes);

  std::lock_guard lock(decode_mutex);
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format, &error);
  if (!loader) {
    return make_error(std::string("cannot decode the image: ") +
                      take_error(error, "no loader for the format"));
  }
  SizeCheck check;
  // Connected before the write, during which the header is parsed and the callback runs. check
  // lives in this frame, which outlasts every write and close.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
  bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  std::string why;
  if (!written) why = take_error(error, "the data is not a valid image");
  // take_error has freed the previous error, so the pointer is cleared before close may set a new
  // one.
  error = nullptr;
  // Closing after a failed write only releases the loader's state.
  bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  if (written && !closed) why = take_error(error, "the data is not a valid image");
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  auto fail = [&](std::string text) -> Result<Image> {
    g_object_unref(loader);
    return make_error(std::move(text));
  };
  // A refusal is reported first, as the size error, whatever the write or close returned after the
  // loader was told to stop.
  if (check.refused)
    return fail(too_large(std::uint64_t(std::max(check.width, 0)),
                          std::uint64_t(std::max(check.height, 0))));
  // A truncated PNG can write and close without error, so it is caught here from png_complete's
  // answer.
  if (written && closed && !whole) why = "the data ends before the image does";
  if (!written || !closed || !pixbuf || !whole) {
    return fail("cannot decode the image: " + (why.empty() ? "no image in the data" : why));
  }
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // The pixbuf's own size is checked too, not only the size announced in the header.
  if (w <= 0 || h <= 0 || !within_bounds(std::uint64_t(w), std::uint64_t(h))) {
    return fail(too_large(std::uint64_t(std::max(w, 0)), std::uint64_t(std::max(h, 0))));
  }
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
    return fail("cannot decode the image: an unexpected pixel layout");
  }
  // Rows are read through the rowstride, which may include padding past width * channels, and are
  // packed without it.
  const std::size_t stride = std::size_t(gdk_pixbuf_get_rowstride(pixbuf));
  const std::uint8_t* pixels = gdk_pixbuf_read_pixels(pixbuf);
  Image out;
  out.width = std::uint32_t(w);
  out.height = std::uint32_t(h);
  out.rgba.resize(std::size_t(w) * std::size_t(h) * 4);
  std::uint8_t* to = out.rgba.data();
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = pixels + std::size_t(y) * stride;
    for (int x = 0; x < w; ++x) {
      // A three-channel pixel gets an opaque alpha: 10, 20, 30 becomes 10, 20, 30, 255.
      const std::uint8_t* p = row + std::size_t(x) * std::size_t(channels);
      *to++ = p[0];
      *to++ = p[1];
      *to++ = p[2];
      *to++ = channels == 4 ? p[3] : 0xff;
    }
  }
  // Releasing the loader also releases the pixbuf it owns; the pixels were copied out above.
  g_object_unref(loader);
  return out;
}

std::unique_ptr<Service> make_image_service() { return std::make_unique<ImageService>(); }

}  // namespace tavro::shell
