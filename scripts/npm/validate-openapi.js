// Validates an OpenAPI document with the pinned validator of package.json.
//   node scripts/npm/validate-openapi.js <document.json> [node_modules directory]
"use strict";
const path = require("path");
const modules = process.argv[3] || path.join(__dirname, "..", "..", "build", "npm", "node_modules");
const SwaggerParser = require(path.join(path.resolve(modules), "@apidevtools", "swagger-parser"));

const file = process.argv[2];
if (!file) {
  console.error("usage: validate-openapi.js <document.json> [node_modules]");
  process.exit(2);
}
SwaggerParser.validate(path.resolve(file))
  .then((api) => {
    const operations = Object.values(api.paths).reduce((n, item) => n + Object.keys(item).length, 0);
    console.log(`valid OpenAPI ${api.openapi}: ${api.info.title} ${api.info.version}, ${operations} operations`);
  })
  .catch((error) => {
    console.error(`invalid: ${error.message}`);
    process.exit(1);
  });
