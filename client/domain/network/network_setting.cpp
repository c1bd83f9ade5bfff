/*
 * Builds, encodes and decodes the settings of one network. Decoding starts from placeholder(),
 * which supplies the two address texts, and then takes the four switches from the object.
 */
#include "domain/network/network_setting.h"

namespace {
// A documentation range, so that the placeholder can never be mistaken for a real network.
const std::string kPlaceholderAddress = "192.0.2.0/24";
const std::string kPlaceholderNode = "gateway-node";
}  // namespace

NetworkSetting NetworkSetting::placeholder() {
    NetworkSetting setting;
    setting.managedAddress = kPlaceholderAddress;
    setting.managedRoutes = kPlaceholderAddress + "\nvia " + kPlaceholderNode;
    setting.allowManagedAddress = false;
    setting.allowAssignmentOfGlobalIPs = false;
    setting.allowDefaultRouterOverride = false;
    setting.allowDNSConfiguration = false;
    return setting;
}

Json NetworkSetting::toJson() const {
    Json j = Json::object();
    // The writer works on j itself, so the calls below fill the object that is returned, in the
    // order they are made.
    json_record::Writer w(j);
    w("managedAddress", managedAddress);
    w("managedRoutes", managedRoutes);
    w("allowManagedAddress", allowManagedAddress);
    w("allowAssignmentOfGlobalIPs", allowAssignmentOfGlobalIPs);
    w("allowDefaultRouterOverride", allowDefaultRouterOverride);
    w("allowDNSConfiguration", allowDNSConfiguration);
    return j;
}

NetworkSetting NetworkSetting::fromJson(const Json &object) {
    // Checked before anything is read, so an array, a text or null is refused as a whole instead
    // of yielding a setting.
    if (!object.is_object()) throw JsonTypeError("a network setting must be a JSON object");
    NetworkSetting setting = placeholder();
    json_record::Reader r(object);
    // Clears the false values that placeholder() has just set, so that a key missing from the
    // object cannot leave an explicit false behind. The reads below must come after these resets.
    setting.allowManagedAddress.reset();
    setting.allowAssignmentOfGlobalIPs.reset();
    setting.allowDefaultRouterOverride.reset();
    setting.allowDNSConfiguration.reset();
    r("allowManagedAddress", setting.allowManagedAddress);
    r("allowAssignmentOfGlobalIPs", setting.allowAssignmentOfGlobalIPs);
    r("allowDefaultRouterOverride", setting.allowDefaultRouterOverride);
    r("allowDNSConfiguration", setting.allowDNSConfiguration);
    return setting;
}
