import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    restoreMocks: true,
    // The files share one page environment per worker: every file unmounts
    // what it rendered after each test and mocks no module, so none sees
    // another's state, and building the page environment and importing React
    // again for each file was four fifths of the run (39 s to 7 s on two cores).
    isolate: false,
  },
});
