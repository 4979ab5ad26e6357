// Build-time tool: the window's first look needs its picture at the size it
// is drawn, not the page's full-size original, which takes a few hundred
// milliseconds to decode before the window may show. This scales the picture
// to cover the first look's box (a share of each side of the window, centred)
// at 1x and 2x device scale, cuts it to the box as the page's `object-fit:
// cover` does, and writes a C++ source holding both as PNG.
//
//   first_look_picture <picture png> <window width> <window height> <box share> <output.cpp>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Rgba {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

Rgba decode_png(const std::string& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
    throw std::runtime_error(image.message);
  image.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    throw std::runtime_error(image.message);
  return out;
}

// What each output pixel along one axis takes from the source: the source
// pixels its footprint overlaps, each weighted by the overlap (a box filter
// for any ratio). Scaled down nearly five times, the picture's single-pixel
// stars stay faintly there, as in the page's own scaled picture; a filter
// that samples a few source pixels would drop most of them.
struct Tap {
  int first = 0;
  std::vector<double> weights;
};

std::vector<Tap> taps(int out_size, double scale, double offset, int source_size) {
  std::vector<Tap> out(static_cast<std::size_t>(out_size));
  for (int i = 0; i < out_size; ++i) {
    const double from = std::clamp((i + offset) / scale, 0.0, double(source_size));
    const double to = std::clamp((i + 1 + offset) / scale, 0.0, double(source_size));
    Tap& tap = out[static_cast<std::size_t>(i)];
    tap.first = static_cast<int>(std::floor(from));
    const int last = std::min(source_size - 1, static_cast<int>(std::ceil(to)) - 1);
    double sum = 0;
    for (int s = tap.first; s <= last; ++s) {
      const double w = std::min(to, s + 1.0) - std::max(from, double(s));
      tap.weights.push_back(std::max(0.0, w));
      sum += tap.weights.back();
    }
    if (tap.weights.empty()) tap.weights.push_back(sum = 1.0);
    for (double& w : tap.weights) w /= sum;
  }
  return out;
}

// The source scaled to cover width x height and cut to it, centred. Colours
// are weighted by their alpha, so transparent pixels do not darken edges.
Rgba cover(const Rgba& src, int width, int height) {
  const double scale = std::max(double(width) / src.width, double(height) / src.height);
  const double offset_x = (src.width * scale - width) / 2;
  const double offset_y = (src.height * scale - height) / 2;
  const auto across = taps(width, scale, offset_x, src.width);
  const auto down = taps(height, scale, offset_y, src.height);

  // Premultiplied, across each source row first.
  std::vector<double> rows(static_cast<std::size_t>(src.height) * width * 4);
  for (int y = 0; y < src.height; ++y) {
    const unsigned char* in = &src.pixels[static_cast<std::size_t>(y) * src.width * 4];
    double* out = &rows[static_cast<std::size_t>(y) * width * 4];
    for (int x = 0; x < width; ++x) {
      const Tap& tap = across[static_cast<std::size_t>(x)];
      double r = 0, g = 0, b = 0, a = 0;
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const unsigned char* p = in + (static_cast<std::size_t>(tap.first) + k) * 4;
        const double w = tap.weights[k] * p[3] / 255.0;
        r += w * p[0], g += w * p[1], b += w * p[2], a += w;
      }
      double* q = out + static_cast<std::size_t>(x) * 4;
      q[0] = r, q[1] = g, q[2] = b, q[3] = a;
    }
  }
  Rgba result{width, height,
              std::vector<unsigned char>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    const Tap& tap = down[static_cast<std::size_t>(y)];
    for (int x = 0; x < width; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const double* p = &rows[((static_cast<std::size_t>(tap.first) + k) * width + x) * 4];
        const double w = tap.weights[k];
        r += w * p[0], g += w * p[1], b += w * p[2], a += w * p[3];
      }
      unsigned char* q = &result.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      auto byte = [](double v) {
        return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
      };
      if (a > 0) q[0] = byte(r / a), q[1] = byte(g / a), q[2] = byte(b / a);
      q[3] = byte(a * 255.0);
    }
  }
  return result;
}

// PNG without an alpha channel where the picture is opaque throughout: a
// quarter less to inflate at start-up.
std::string encode_png(const Rgba& picture) {
  const bool opaque = [&] {
    for (std::size_t i = 3; i < picture.pixels.size(); i += 4)
      if (picture.pixels[i] != 255) return false;
    return true;
  }();
  std::vector<unsigned char> rgb;
  const unsigned char* pixels = picture.pixels.data();
  if (opaque) {
    rgb.reserve(picture.pixels.size() / 4 * 3);
    for (std::size_t i = 0; i < picture.pixels.size(); i += 4)
      rgb.insert(rgb.end(), picture.pixels.begin() + i, picture.pixels.begin() + i + 3);
    pixels = rgb.data();
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr))
    throw std::runtime_error(image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr))
    throw std::runtime_error(image.message);
  out.resize(size);
  return out;
}

void write_literal(std::ostream& os, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  os << "\"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    os << "\\x" << hex[c >> 4] << hex[c & 15];
    if (++column == 40) {
      os << "\"\n    \"";
      column = 0;
    }
  }
  os << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: first_look_picture <picture png> <window width> <window height> "
                 "<box share> <output.cpp>\n";
    return 2;
  }
  try {
    const Rgba source = decode_png(read_all(argv[1]));
    const double width = std::stod(argv[2]), height = std::stod(argv[3]),
                 share = std::stod(argv[4]);
    std::ostringstream os;
    os << "// Generated by first_look_picture from "
       << std::filesystem::path(argv[1]).filename().string() << "; do not edit.\n"
       << "#include \"context/asset_table.hpp\"\n\nnamespace pellmora {\nnamespace {\n\n";
    std::vector<std::pair<int, std::size_t>> made;
    for (int scale : {1, 2}) {
      // The box in device pixels, rounded up as the window's shell rounds it.
      const int box_w = static_cast<int>(std::ceil(width * share * scale));
      const int box_h = static_cast<int>(std::ceil(height * share * scale));
      const std::string png = encode_png(cover(source, box_w, box_h));
      os << "// " << box_w << " x " << box_h << "\nconstexpr char kPicture" << scale
         << "[] =\n    ";
      write_literal(os, png);
      os << ";\n\n";
      made.emplace_back(scale, png.size());
    }
    os << "constexpr EmbeddedPicture kPictures[] = {\n";
    for (auto [scale, size] : made)
      os << "    {" << scale << ", std::string_view(kPicture" << scale << ", " << size << ")},\n";
    os << "};\n\n}  // namespace\n\n"
       << "std::span<const EmbeddedPicture> embedded_first_look_pictures() { return kPictures; "
          "}\n\n"
       << "}  // namespace pellmora\n";

    const std::string out = argv[5];
    const std::string text = os.str();
    // Leave an unchanged output untouched so nothing rebuilds for nothing.
    {
      std::ifstream old(out, std::ios::binary);
      if (old && std::string(std::istreambuf_iterator<char>(old), {}) == text) return 0;
    }
    std::ofstream(out, std::ios::binary) << text;
  } catch (const std::exception& e) {
    std::cerr << "first_look_picture: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
