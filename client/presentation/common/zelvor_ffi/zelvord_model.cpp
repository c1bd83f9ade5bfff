/*
 * Parses a status reply and compares its message with "success"; any other text, even an empty
 * one, goes to `show` before the status is returned.
 */
#include "presentation/common/zelvor_ffi/zelvord_model.h"

ZelvorNativeResponse ZelvorNativeResponse::fromJson(const std::string &reply) {
    return json_record::read<ZelvorNativeResponse>(json_record::parse(reply));
}

ZelvorNativeResponse toastMessage(const std::string &reply,
                                  const std::function<void(const QString &)> &show) {
    ZelvorNativeResponse status = ZelvorNativeResponse::fromJson(reply);
    if (status.message != "success") show(QString::fromStdString(status.message));
    return status;
}
