// tsc --strict must refuse this: a number where the server method takes a string.
import { TServerMethods1 } from "./serverfunctions.module.js";

export const reversed = new TServerMethods1().ReverseString(42);
