/*
 * Composes the pairing question from a request's already plain texts: the peer's name heads the
 * title, and the body adds lines only for what the request carries.
 */
#include "VEQTandrel/pairing/PairConfirmationText.h"

namespace veq {

namespace PairConfirmationText {

std::string title(const PairConfirmationRequest& request) { return request.name + " 请求配对"; }

std::string body(const PairConfirmationRequest& request) {
    std::string text = "如果此刻你正在用这台手机配对，点「允许」。\n\n"
                       "如果不是你本人操作，点「拒绝」——可能是有人偷拍了配对二维码。";
    if (!request.model.empty()) text += "\n\n设备型号：" + request.model;
    text += "\n设备 ID：" + request.deviceId;
    // Each warning has its own test here, so a request with both flags set would show both.
    if (request.replacesKey)
        text += "\n⚠️ 此设备 ID 已用另一把公钥配对过；允许将替换那台手机的公钥。";
    if (request.looksLikePairedId)
        text += "\n⚠️ 此设备 ID 看起来与一台已配对手机的 ID 相同，但并不是同一个 "
                "ID；允许将另外配对一台设备。";
    return text;
}

} // namespace PairConfirmationText

} // namespace veq
