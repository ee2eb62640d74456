/* Built as strict C99 only to prove that a C host can include the status
 * words. */
#include "quor32_status.h"

const char *status_words_in_c(int32_t status) { return quor32_result_text(QUOR32_FROM_ANY, status); }
