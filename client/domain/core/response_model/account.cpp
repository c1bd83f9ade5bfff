/*
 * Turns accounts into compact JSON text and back; an empty list becomes "[]", and text that is not
 * a JSON array throws JsonTypeError.
 */
#include "domain/core/response_model/account.h"

std::string accountModelToJson(const std::vector<Account> &accounts) {
    return json_record::dump(json_record::writeValue(accounts));
}

std::vector<Account> accountModelFromJson(const std::string &text) {
    return json_record::readValue<std::vector<Account>>(json_record::parse(text), "accounts");
}
