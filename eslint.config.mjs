import js from "@eslint/js";
import globals from "globals";

// The page runs as a classic script in the web view; the page tests run under Node.
export default [
  { ignores: ["build/", "node_modules/", "test-results/"] },
  js.configs.recommended,
  {
    files: ["web/**/*.js", "tests/shell/page/**/*.js", "src/shell/**/*.js"],
    languageOptions: { sourceType: "script", globals: { ...globals.browser } },
  },
  {
    files: ["**/*.mjs"],
    languageOptions: { sourceType: "module", globals: { ...globals.node } },
  },
  {
    // Functions handed to page.evaluate() run in the browser.
    files: ["tests/page/**/*.mjs"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    rules: {
      eqeqeq: ["error", "always"],
      "no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", caughtErrors: "none", ignoreRestSiblings: true },
      ],
      "prefer-const": "error",
      "no-var": "error",
    },
  },
];
