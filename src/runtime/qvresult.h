#pragma once
// Results of paged server queries.

#include <memory>
#include <string>
#include <vector>

#include "src/runtime/qvbaseobject.h"

namespace quorvel {

// Items in the order the server gave them, and the cursor for the next request.
template <class T>
class QVCursorResultRaw : public QVBaseObject {
public:
    QVCursorResultRaw(const std::vector<T>& items, const std::string& cursor) : mItems(items), mCursor(cursor) {}
    ~QVCursorResultRaw() override = default;

    std::vector<T> mItems;
    std::string mCursor;
};

// Items of one page and the count the server reported with it.
template <class T>
class QVPageResultRaw : public QVBaseObject {
public:
    QVPageResultRaw(const std::vector<T>& items, int count) : mItems(items), mCount(count) {}
    ~QVPageResultRaw() override = default;

    std::vector<T> mItems;
    int mCount = 0;
};

}  // namespace quorvel
