// A caller of the module client; the API tests type-check it with tsc --strict.
// [module-call]
import { TServerMethods1 } from "./serverfunctions.module.js";

const methods = new TServerMethods1();
try {
  const reversed: string = await methods.ReverseString("abc"); // "cba"
  console.log(reversed);
} catch (error) {
  // A failed call rejects with the server's error text.
  console.log((error as Error).message);
}
// [/module-call]

// [module-channel]
import { ChannelClient, type ChannelMessage } from "./serverfunctions.module.js";

const news = new ChannelClient("news", (data: any, message: ChannelMessage) => {
  console.log(message.id, message.lost, data);
});
await news.close();
// [/module-channel]
