/* Built as strict C99 only to prove that a C host can include the
 * header-only helpers: the status words and the module's texts. */
#include "quor32_status.h"
#include "quor32_text.h"

const char *status_words_in_c(int32_t status) { return quor32_result_text(QUOR32_FROM_ANY, status); }

int log_name_in_c(const char *name) { return quor32_is_log_name(name); }
