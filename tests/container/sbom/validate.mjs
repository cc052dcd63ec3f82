// Checks bills of materials against the CycloneDX 1.5 JSON schema, offline:
//
//   npm ci && node validate.mjs BOM.cdx.json...     (tests/container/check.sh does this)
//
// 1. The document against the strict CycloneDX 1.5 schema, as the
//    CycloneDX library ships it (with the SPDX licence list it refers to).
// 2. Every licence expression parses as an SPDX expression of licences and
//    exceptions the SPDX list has (the schema takes any string there).
// Prints PASS or FAIL per check and exits 1 when one failed.

import { readFileSync } from "node:fs";
import { basename } from "node:path";
import { Spec, Validation } from "@cyclonedx/cyclonedx-library";
import parse from "spdx-expression-parse";

let failed = 0;
function report(ok, name, detail = []) {
  console.log(`${ok ? "PASS" : "FAIL"}: ${name}`);
  for (const line of detail) console.log(`      ${line}`);
  if (!ok) failed++;
}

const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot5);
for (const file of process.argv.slice(2)) {
  const text = readFileSync(file, "utf8");
  const name = basename(file);
  let errors;
  try {
    errors = await validator.validate(text);
  } catch (e) {
    errors = [String(e)];
  }
  report(errors === null, `${name}: valid against the CycloneDX 1.5 JSON schema (strict)`,
    errors === null ? [] : JSON.stringify(errors, null, 1).split("\n").slice(0, 20));
  const bom = JSON.parse(text);
  const components = [bom.metadata?.component, ...(bom.components ?? [])].filter(Boolean);
  const bad = [];
  for (const c of components) {
    for (const l of c.licenses ?? []) {
      if (!l.expression) continue;
      try {
        parse(l.expression);
      } catch (e) {
        bad.push(`${c.name}: ${l.expression}: ${e.message}`);
      }
    }
  }
  report(bad.length === 0, `${name}: every licence expression is SPDX, of listed licences and exceptions`, bad);
}
process.exit(failed === 0 ? 0 : 1);
