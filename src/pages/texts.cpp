/*
 * Escapes the refusal texts for script strings once per language and hands out the finished set.
 */
#include "pages/texts.hpp"

namespace velto::pages {

const RefusalScriptTexts& refusal_script_texts(Language language) {
  static const auto make = [](Language l) {
    RefusalScriptTexts t;
    for (std::size_t i = 0; i < refusal_texts.size(); ++i) {
      t.js[i] = escape_js_string(pick(refusal_texts, static_cast<RefusalText>(i), l));
    }
    return t;
  };
  // Both sets are built on the first call, and the returned reference stays valid until the
  // program exits.
  static const RefusalScriptTexts english = make(Language::english);
  static const RefusalScriptTexts japanese = make(Language::japanese);
  return language == Language::japanese ? japanese : english;
}

}  // namespace velto::pages
