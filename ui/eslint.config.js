// Lint rules of the front end: TypeScript's recommended set, the React hooks
// rules, and a wall that keeps screens and shared components away from the
// browser mock and the shell modules; only the IPC client may load those.
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";

const LAYER_WALL = {
  patterns: [
    {
      group: ["**/mock/*", "**/mock", "**/shell/*", "**/shell"],
      message: "Screens reach the application only through the IPC client (src/ipc).",
    },
  ],
};

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "test-results/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/ipc/**", "src/mock/**", "src/shell/**"],
    rules: { "no-restricted-imports": ["error", LAYER_WALL] },
  },
  {
    files: ["tests/**/*.mjs", "*.config.{js,ts}"],
    // Page functions run inside the browser, the rest in Node.
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
