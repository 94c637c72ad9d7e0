#pragma once
// Image helpers for outgoing pictures: resizing (stretch, fit, or fill and crop) and JPEG
// compression with a cap on the pixels kept.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"

// An image in memory: width x height pixels, 4 bytes each (R, G, B, A), rows without padding.
struct QV_EXPORT QVImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    // A new image of the size with every pixel transparent black; null for sizes below 1 or
    // above the side limit.
    static std::shared_ptr<QVImage> imageWithSize(int width, int height);
    bool isValid() const;
};

struct QVSize {
    double width = 0;
    double height = 0;
};

class QV_EXPORT QVImageUtil {
public:
    // A new image of the target size, or null when either size is below 1 (or the image is
    // malformed). Without preservation the image is stretched over the whole canvas; with it
    // and trimming, it fills the canvas and the overflow is cut evenly on both sides; with it
    // and no trimming, the canvas shrinks so that the image fits without margins. Rectangles
    // are rounded outward to whole pixels.
    static std::shared_ptr<QVImage> resizeImage(const std::shared_ptr<QVImage>& image, QVSize size,
                                                bool preserveAspectRatio, bool trimToFit);
    // Resizes by `compressionRatio` (strictly between 0 and 1; lowered so that at most
    // 3840 x 3840 pixels remain), encodes JPEG at quality round(ratio x 100) and writes it to a
    // new file (0600) at `path`. `newSize` receives the size written. False when nothing was
    // written.
    static bool compressImage(const std::shared_ptr<QVImage>& image, const std::string& toJpegPath,
                              double compressionRatio, QVSize* newSize = nullptr);
};
