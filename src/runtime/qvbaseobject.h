#pragma once

namespace quorvel {

// Root of the records that travel in generic lists as std::shared_ptr<QVBaseObject>.
class QVBaseObject {
public:
    virtual ~QVBaseObject() = default;
};

}  // namespace quorvel
