// The live chatroom against the development IM service: connect the "live"
// channel, print its status events and the messages pushed after entry, send a
// line, fetch the history and disconnect.
Demo.step('chatroom: live channel', function (done) {
  var chatroom = NativeModules.RoredeNimChatroom;
  var emitter = new NativeEventEmitter(chatroom);
  // The development service lets anyone in; these are no credentials of the real service.
  var appKey = 'dev-app-key';
  var account = 'demo-fan';
  var token = 'dev-token';
  var roomId = '10001';
  var pushesExpected = 3;
  var messages = 0;
  var subscriptions = [];
  var onMessages = null;
  var onDisconnected = null;
  var finished = false;

  function finish(error) {
    if (finished) return;
    finished = true;
    subscriptions.forEach(function (s) { s.remove(); });
    if (error) console.log('chatroom: failed: ' + (error && error.message ? error.message : String(error)));
    done(error);
  }

  function listen(event, handler) {
    subscriptions.push(emitter.addListener('RoredeNimChatroom:' + event, handler));
  }

  listen('status', function (body) {
    console.log('chatroom: status ' + body.state + (body.detail ? ' (' + body.detail + ')' : ''));
    if (body.state === 'disconnected' && onDisconnected) onDisconnected();
  });
  listen('message', function (body) {
    console.log('chatroom: message from ' + body.fromNick + ': ' + body.text);
    messages++;
    if (messages >= pushesExpected && onMessages) onMessages();
  });
  listen('online', function (body) {
    console.log('chatroom: ' + body.count + ' online');
  });
  listen('sendResult', function (body) {
    console.log('chatroom: send result ' + body.idClient + ' ok=' + body.ok + (body.detail ? ' (' + body.detail + ')' : ''));
  });

  // Resolves once the pushes after entry arrived, or after a while regardless.
  function pushedMessages() {
    return new Promise(function (resolve) {
      if (messages >= pushesExpected) return resolve();
      onMessages = resolve;
      setTimeout(resolve, 3000);
    });
  }

  chatroom.connect(appKey, account, token, roomId)
    .then(function () {
      console.log('chatroom: connected to room ' + roomId);
      return pushedMessages();
    })
    .then(function () { return chatroom.send('大家好，我是演示用户', '{"demo":true}'); })
    .then(function (idClient) {
      console.log('chatroom: sent ' + idClient);
      return chatroom.fetchChannelHistory('', 10, 0);
    })
    .then(function (history) {
      console.log('chatroom: history of ' + history.length + ' messages');
      history.forEach(function (record) {
        console.log('chatroom:   [' + record.channelKey + '] ' + record.fromNick + ': ' + record.text);
      });
      onDisconnected = function () { finish(); };
      chatroom.disconnect();
    })
    .then(null, finish);
}, { timeoutMs: 20000 });
