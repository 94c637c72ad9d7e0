#pragma once
// Points, sizes and rectangles of the headless views (doubles, in points).

namespace quorvel::media {

struct Point {
    double x = 0, y = 0;
    // (Written out: applications include this header as C++17.)
    bool operator==(const Point& o) const { return x == o.x && y == o.y; }
};
struct Size {
    double width = 0, height = 0;
    bool operator==(const Size& o) const { return width == o.width && height == o.height; }
};
struct Rect {
    Point origin;
    Size size;
    bool operator==(const Rect& o) const { return origin == o.origin && size == o.size; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    Rect bounds() const { return Rect{{0, 0}, size}; }
};

// The largest rectangle of the aspect ratio of `aspect` inside `bounds`, centred in it.
inline Rect aspectFitRect(Size aspect, Rect bounds) {
    if (aspect.width <= 0 || aspect.height <= 0 || bounds.size.width <= 0 || bounds.size.height <= 0) {
        return Rect{{bounds.midX(), bounds.midY()}, {0, 0}};
    }
    double scale = bounds.size.width / aspect.width;
    if (aspect.height * scale > bounds.size.height) scale = bounds.size.height / aspect.height;
    Size s{aspect.width * scale, aspect.height * scale};
    return Rect{{bounds.midX() - s.width / 2, bounds.midY() - s.height / 2}, s};
}

// A rectangle of the given size centred on a point.
inline Rect centredRect(Size size, Point centre) {
    return Rect{{centre.x - size.width / 2, centre.y - size.height / 2}, size};
}

}  // namespace quorvel::media
