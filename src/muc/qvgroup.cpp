/*
 * Builds groups on QVMuc; passing false marks them as no chat room.
 */
#include "src/muc/qvgroup.h"

namespace quorvel {

QVGroup::QVGroup(const std::string& groupId) : QVMuc(groupId, false) {}
QVGroup::QVGroup(const QVMuc& other) : QVMuc(other) {}
QVGroup::~QVGroup() = default;

}  // namespace quorvel
