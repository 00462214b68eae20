/*
 * Anchors the credential store interface by defining its virtual destructor.
 */
#include "platform/credential_store.hpp"

namespace korvel {

CredentialStore::~CredentialStore() = default;

}  // namespace korvel
