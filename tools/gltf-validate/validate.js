// Validates glTF files with the Khronos validator: prints every error and
// warning (and a count of the notes it also gives), exits 1 when there is
// any error or warning, 2 when a file cannot be read.
'use strict';
const fs = require('fs');
const path = require('path');
const validator = require('gltf-validator');

async function validateFile(file) {
  let data;
  try {
    data = fs.readFileSync(file);
  } catch (e) {
    console.error(`${file}: cannot read: ${e.message}`);
    return 2;
  }
  const report = await validator.validateBytes(new Uint8Array(data), {
    uri: path.basename(file),
    maxIssues: 0,  // no limit
    externalResourceFunction: (uri) => Promise.reject(new Error(`external resource ${uri}`)),
  });
  const issues = report.issues;
  for (const m of issues.messages) {
    if (m.severity > 1) continue;  // 0 error, 1 warning, 2 information, 3 hint
    const kind = m.severity === 0 ? 'error' : 'warning';
    console.log(`${file}: ${kind} ${m.code} at ${m.pointer || '(file)'}: ${m.message}`);
  }
  console.log(`${file}: ${issues.numErrors} errors, ${issues.numWarnings} warnings, ` +
              `${issues.numInfos} infos, ${issues.numHints} hints`);
  return issues.numErrors + issues.numWarnings > 0 ? 1 : 0;
}

async function main() {
  const files = process.argv.slice(2);
  if (files.length === 0) {
    console.error('usage: node validate.js file.glb...');
    process.exit(2);
  }
  let status = 0;
  for (const file of files) status = Math.max(status, await validateFile(file));
  process.exit(status);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
