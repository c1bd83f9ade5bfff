/*
 * Keeps header fields in a list and searches it in order, so a name that is already there is
 * updated in place and a new one goes to the end.
 */
#include "domain/service/cloud_client.h"

void HttpHeaders::set(const QByteArray &name, const QByteArray &value) {
    for (auto &field : m_fields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            // Only the value changes: after setting "Accept" and then "accept", one field remains,
            // still spelt "Accept" and in its first position.
            field.second = value;
            return;
        }
    }
    m_fields.append({name, value});
}

std::optional<QByteArray> HttpHeaders::value(const QByteArray &name) const {
    for (const auto &field : m_fields)
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) return field.second;
    return std::nullopt;
}
