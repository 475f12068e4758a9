// Device keys for end-to-end tests: writes the device store's file
// ("tavrin_devices.json" in the data folder, digests only) before the program
// starts, as the store itself keeps it, and gives back the keys.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

// devices: [{name, role}] -> [{id, name, role, key}]
export function writeDeviceKeys(dataDir, devices) {
  const made = devices.map((d) => ({
    ...d,
    id: crypto.randomBytes(8).toString('hex'),
    key: crypto.randomBytes(24).toString('base64url'),
  }));
  const file = {
    devices: made.map((d) => ({
      id: d.id,
      name: d.name,
      role: d.role,
      keyDigest: crypto.createHash('sha256').update(d.key).digest('hex'),
      created: Date.now(),
    })),
  };
  fs.writeFileSync(path.join(dataDir, 'tavrin_devices.json'), JSON.stringify(file), { mode: 0o600 });
  return made;
}
