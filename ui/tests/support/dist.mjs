// Where the built interface is: the build tree's folder that CTest names in
// KORVEL_UI_DIST (its preview build), or ui/dist after a plain
// "npm run build:preview" (preview mode needs the preview back end, which a
// production build leaves out).
import { fileURLToPath } from 'node:url';

export const DIST = process.env.KORVEL_UI_DIST
  ? process.env.KORVEL_UI_DIST.replace(/\/?$/, '/')
  : fileURLToPath(new URL('../../dist/', import.meta.url));
